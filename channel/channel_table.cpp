// Placeholder until the channel table is built: no channels.
#include "channel/channel_table.h"

ChannelInfo* ChannelTable = nullptr;
int count = 1;

int ParseStreamUrl(const char*, ChannelInfo*) { return 0; }

void StartChannels(const char*, const char*, int*, const char*, const char*, const char*,
                   const char*) {
  count = 0;
}
