// The channel table: one record per RTSP stream, built once at start-up.
#pragma once

#include "channel/channel_types.h"

// Fills ch as channel index (number index + 1) of the stream url: the URL's
// parts, the shared record, status "0". Returns 1, or 0 when url does not
// parse (ch is then untouched). Start-up and every test fixture fill records
// this way.
int InitChannel(ChannelInfo* ch, int index, const char* url, const ChannelShared* shared);

// The channels' way back to the balancer, given by the relay address's owner
// (service/relay_owner.h) and seen by the channels alone: once the relay
// server has been unusable for ten minutes, the first channel calls
// ask(owner) on its own thread. That is one question to the balancer, which
// returns whatever its outcome; an answer naming another address has then
// been published in ChannelShared's relay.
struct RelayReask {
  void (*ask)(void* owner);
  void* owner;
};

// Builds the channel table from the comma-separated streams text and starts
// one ChLoop thread per parsed entry, with reask (null: the channels never go
// back to the balancer); shared and reask outlive them all. Returns the
// table, whose records 0..*count-1 are the channels; it is never moved or
// freed while the process runs (start-up holds it).
ChannelInfo* StartChannels(const char* streams, const ChannelShared* shared,
                           const RelayReask* reask, int* count);
