// The relay address's one owner: it publishes the address the channels
// connect to and the status rows show, and it alone asks the balancer for it
// again once start-up is over. Channels and the status builders only read
// the address (ChannelShared's relay); none of them sees this owner.
#pragma once

#include "channel/channel_types.h"

// What the owner works on: the record the address is published in, and the
// balancer it asks (the identifier, vendor and model it asks with are the
// record's).
struct RelayOwner {
  ChannelShared* shared;
  const char* apiServer;
  int apiPort;
};

// Publishes host:port as the relay address: a new value, never freed, put
// in place whole by one atomic store.
void PublishRelayAddress(ChannelShared* shared, const char* host, int port);

// One question to the balancer for the relay server (owner is a RelayOwner):
// a single attempt, no pause, whatever its outcome. An answer that names
// another address publishes it; a failed attempt leaves the address as it
// is. Blocks no longer than the attempt's connection timeouts (2 s each way).
// The form of RelayReask's ask: the channels' way back to the balancer.
void AskBalancerOnce(void* owner);
