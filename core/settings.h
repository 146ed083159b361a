// Every setting of the service, in one record: the options with their
// build-time defaults, read by ReadOptions, then completed by start-up (the
// camera serial, the identifier, the relay server and port). After that the
// record is final: start-up hands each consumer the narrow record of what it
// reads (the channels, the status-file thread, the local HTTP server), and
// nothing writes the settings again.
//
// A new option: a field here, its default in SetDefaultSettings, a line in
// ReadOptions' table, and a field in the narrow record of the part that uses
// it, filled by start-up (see docs/architecture.md).
#pragma once

struct ServiceSettings {
  int APIPort;
  char* APIServer;
  char* vendor;
  char* dev_key;
  char* model;
  int enable_http;
  int http_disable_add;
  int http_camera_mode;
  int http_port;
  int sleep;
  int enable_ezviz;
  int enable_mac;
  char* mac_string;  // with enable_ezviz=1, start-up puts the camera serial here
  char* http_logo_text;
  char* http_logo_url;
  char* http_reg_site;
  char* http_add_url;
  char* streams;
  // Directory of the identifier and status files; "" is the current directory.
  char* ConfigDir;

  // Settled by start-up. The relay server starts as the build's default and
  // becomes the balancer's answer; CloudID is nullptr until start-up has it.
  int CloudPort;
  char* CloudServer;
  char* CloudID;
};

// Fills every field with its build-time default (each text a fresh copy).
void SetDefaultSettings(ServiceSettings* s);

// Reads "-name=value" arguments into the settings and the log's EnableDubug.
// Never fails; unknown arguments are logged and ignored.
void ReadOptions(int argc, char** argv, ServiceSettings* s);
