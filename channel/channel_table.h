// The channel table: one record per RTSP stream, built once at start-up.
#pragma once

#include <pthread.h>

#include <atomic>

struct ChannelInfo {
  pthread_t thread;
  int index;                // 0-based; the channel number is index + 1
  const char* cloudServer;  // shared settings texts, never changed after start-up
  int* cloudPort;           // the one CloudPort value of start-up
  const char* cloudId;
  char host[100];
  int port;
  char login[100];
  char password[100];
  char path[200];
  const char* model;
  const char* vendor;
  const char* devKey;
  std::atomic<char> status;  // '0', '1' or '2'; written by the channel's thread only
};

// Records 0..count-1; never moved or freed while the process runs.
extern ChannelInfo* ChannelTable;
extern int count;

// Parses one stream URL. Returns 1 and fills host, port, login, password and
// path of out (other fields untouched) when one of the patterns matches, else 0.
int ParseStreamUrl(const char* entry, ChannelInfo* out);

// Builds ChannelTable from the comma-separated streams text, sets count and
// starts one ChLoop thread per parsed entry.
void StartChannels(const char* streams, const char* CloudServer, int* CloudPort,
                   const char* CloudID, const char* model, const char* vendor,
                   const char* dev_key);
