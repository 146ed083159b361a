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

void* ChannelThread(void* arg) {
  ChLoop((ChannelInfo*)arg);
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
