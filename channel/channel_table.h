// The channel table: one record per RTSP stream, built once at start-up.
#pragma once

#include "channel/channel_types.h"

// Fills ch as channel index (number index + 1) of the stream url: the URL's
// parts, the shared record, status "0". Returns 1, or 0 when url does not
// parse (ch is then untouched). Start-up and every test fixture fill records
// this way.
int InitChannel(ChannelInfo* ch, int index, const char* url, const ChannelShared* shared);

// Builds the channel table from the comma-separated streams text and starts
// one ChLoop thread per parsed entry; shared outlives them all. Returns the
// table, whose records 0..*count-1 are the channels; it is never moved or
// freed while the process runs (start-up holds it).
ChannelInfo* StartChannels(const char* streams, const ChannelShared* shared, int* count);
