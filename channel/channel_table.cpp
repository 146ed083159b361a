#include "channel/channel_table.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "channel/chloop.h"
#include "channel/url_scan.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/text.h"

namespace {

// What one pattern yields; a pattern that fails leaves the record untouched.
struct UrlParts {
  char login[100];
  char password[100];
  char host[100];
  int port;
  char path[200];
};

enum Field { kLogin, kPassword, kHost, kPort, kPath, kNone };

struct Pattern {
  const char* format;
  int required;      // fields it must fill to match
  Field fields[5];   // what each conversion fills, in order
};

// The stream URL forms, tried in this order; the first that fills all the
// fields it requires wins.
const Pattern kPatterns[] = {
    {"rtsp://%99[^:]:%99[^@]@%99[^:]:%i/%199[^\n]", 5, {kLogin, kPassword, kHost, kPort, kPath}},
    {"rtsp://%99[^:]:@%99[^:]:%i/%199[^\n]", 4, {kLogin, kHost, kPort, kPath, kNone}},
    {"rtsp://%99[^:]:%99[^@]@%99[^/]/%199[^\n]", 4, {kLogin, kPassword, kHost, kPath, kNone}},
    {"rtsp://%99[^:]:%99[^@]@%99[^:]:%i[^\n]", 4, {kLogin, kPassword, kHost, kPort, kNone}},
    {"rtsp://%99[^:]:%i/%199[^\n]", 3, {kHost, kPort, kPath, kNone, kNone}},
    {"rtsp://%99[^/]/%199[^\n]", 2, {kHost, kPath, kNone, kNone, kNone}},
    {"rtsp://%99[^:]:%i[^\n]", 2, {kHost, kPort, kNone, kNone, kNone}},
    {"rtsp://%99[^\n]", 1, {kHost, kNone, kNone, kNone, kNone}},
};

void* Slot(UrlParts* u, Field f) {
  switch (f) {
    case kLogin: return u->login;
    case kPassword: return u->password;
    case kHost: return u->host;
    case kPort: return &u->port;
    case kPath: return u->path;
    case kNone: break;
  }
  return nullptr;  // never handed to a conversion: the format has fewer
}

bool TryPatterns(const char* entry, UrlParts* out) {
  for (const Pattern& p : kPatterns) {
    UrlParts t;
    memset(&t, 0, sizeof t);
    t.port = 554;
    const Field* f = p.fields;
    void* const slots[5] = {Slot(&t, f[0]), Slot(&t, f[1]), Slot(&t, f[2]), Slot(&t, f[3]),
                            Slot(&t, f[4])};
    int filled = ScanText(entry, p.format, slots);
    if (filled == p.required) {
      *out = t;
      return true;
    }
  }
  return false;
}

void* ChannelThread(void* arg) {
  ChLoop((ChannelInfo*)arg);
  return nullptr;
}

}  // namespace

int ParseStreamUrl(const char* entry, ChannelInfo* out) {
  UrlParts u;
  if (!TryPatterns(entry, &u)) return 0;
  memcpy(out->login, u.login, sizeof out->login);
  memcpy(out->password, u.password, sizeof out->password);
  memcpy(out->host, u.host, sizeof out->host);
  memcpy(out->path, u.path, sizeof out->path);
  out->port = u.port;
  return 1;
}

int InitChannel(ChannelInfo* ch, int index, const char* url, const ChannelShared* shared) {
  if (ParseStreamUrl(url, ch) != 1) return 0;
  ch->index = index;
  ch->shared = shared;
  ch->status.store('0');
  return 1;
}

ChannelInfo* StartChannels(const char* streams, const ChannelShared* shared, int* count) {
  int entries = countSubstr(streams, ",") + 1;
  KLOG_AS("main", " count: %d\n", entries);
  ChannelInfo* table = new (std::nothrow) ChannelInfo[entries]();
  if (table == nullptr) abort();  // nothing sensible to do without the table
  int k = 0;
  const char* piece = streams;
  for (;;) {
    const char* comma = strchr(piece, ',');
    size_t len = comma ? (size_t)(comma - piece) : strlen(piece);
    if (len > 0) {
      char* entry = substring(piece, 0, len);
      if (entry == nullptr) abort();
      ChannelInfo* ch = &table[k];
      if (InitChannel(ch, k, entry, shared) == 1) {
        // A thread that cannot start leaves its record in the table, offline.
        StartThread(&ch->thread, ChannelThread, ch);
        ++k;
      } else {
        KDEBUG_AS("main", "Parse Url Error\n");
      }
      free(entry);
    }
    if (comma == nullptr) break;
    piece = comma + 1;
  }
  *count = k;
  return table;
}
