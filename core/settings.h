// Every setting of the service, with its defaults. Filled once by the main
// thread before any other thread starts, then only read.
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
  char* mac_string;
  char* http_logo_text;
  char* http_logo_url;
  char* http_reg_site;
  char* http_add_url;
  int CloudPort;
  char* CloudServer;
  char* streams;
};

// Directory of the identifier and status files; "" is the current directory.
extern char* ConfigDir;

// Fills every field with its build-time default (each text a fresh copy).
void SetDefaultSettings(ServiceSettings* s);

// Reads "-name=value" arguments into the settings, EnableDubug and ConfigDir.
// Never fails; unknown arguments are logged and ignored.
void ReadOptions(int argc, char** argv, ServiceSettings* s);
