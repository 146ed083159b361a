// The channel records, types only: what the status document, the pages and
// the status thread read. Code that builds or runs channels includes
// channel/channel_table.h.
#pragma once

#include <pthread.h>

#include <atomic>

#include "core/netio.h"

// The relay server's address, one value: a channel connects to the host and
// port of one value, a status row shows one. Published whole and never
// changed; a value once published is never freed (readers may hold it), and
// stays reachable through the one published after it.
struct RelayAddress {
  const char* host;
  int port;
  const RelayAddress* before;  // the value this one replaced, or null
};

// What every channel shares: the relay address, the device's identifier,
// what it registers as, and the pace of its pauses (kRealPace in the
// service). Filled once at start-up before the first channel starts. Only
// the relay address changes after that, published anew by its one owner
// (start-up's, service/relay_owner.h) when the balancer names another one;
// channels and the status builders only read it.
struct ChannelShared {
  std::atomic<const RelayAddress*> relay;
  const char* cloudId;
  const char* model;
  const char* vendor;
  const char* devKey;
  Pace pace;
  // The channels' own: when a channel's connection was last proven (a
  // keep-alive or a start command arrived; MonotonicMs, its low 32 bits).
  mutable std::atomic<unsigned> provenMs;
};

struct ChannelInfo {
  pthread_t thread;
  int index;                     // 0-based; the channel number is index + 1
  const ChannelShared* shared;   // the same record for every channel
  char host[100];
  int port;
  char login[100];
  char password[100];
  char path[200];
  std::atomic<char> status;  // '0', '1' or '2'; written by the channel's thread only
};
