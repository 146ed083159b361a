#include "channel/channel_table.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "channel/chloop.h"
#include "channel/stream_url.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/text.h"

namespace {

// What a channel's thread runs on.
struct ChannelRun {
  ChannelInfo* ch;
  const RelayReask* reask;
};

void* ChannelThread(void* arg) {
  const ChannelRun* run = (const ChannelRun*)arg;
  ChLoop(run->ch, run->reask);
  return nullptr;
}

}  // namespace

int InitChannel(ChannelInfo* ch, int index, const char* url, const ChannelShared* shared) {
  if (ParseStreamUrl(url, ch) != 1) return 0;
  ch->index = index;
  ch->shared = shared;
  ch->status.store('0');
  return 1;
}

ChannelInfo* StartChannels(const char* streams, const ChannelShared* shared,
                           const RelayReask* reask, int* count) {
  int entries = countSubstr(streams, ",") + 1;
  KLOG_AS("main", " count: %d\n", entries);
  ChannelInfo* table = new (std::nothrow) ChannelInfo[entries]();
  // Held by the threads as long as the table (never freed).
  ChannelRun* runs = new (std::nothrow) ChannelRun[entries]();
  if (table == nullptr || runs == nullptr) abort();  // nothing sensible to do without them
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
        runs[k] = ChannelRun{ch, reask};
        StartThread(&ch->thread, ChannelThread, &runs[k]);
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
  if (k == 0) delete[] runs;  // no thread holds any
  return table;
}
