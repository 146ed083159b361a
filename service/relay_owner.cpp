#include "service/relay_owner.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "cloud/balancer.h"

void PublishRelayAddress(ChannelShared* shared, const char* host, int port) {
  RelayAddress* value = new (std::nothrow) RelayAddress{host, port, shared->relay.load()};
  if (value == nullptr) abort();  // nothing sensible to do without memory
  shared->relay.store(value);
}

void AskBalancerOnce(void* arg) {
  const RelayOwner* owner = (const RelayOwner*)arg;
  ChannelShared* sh = owner->shared;
  const RelayAddress* now = sh->relay.load();
  char* host = (char*)now->host;
  int port = now->port;
  if (!AskCloudServerOnce(owner->apiServer, owner->apiPort, sh->cloudId, &host, &port,
                          sh->vendor, sh->model))
    return;
  // A new host text that reads as the old one is dropped: the old stays.
  if (host != now->host && strcmp(host, now->host) == 0) {
    free(host);
    host = (char*)now->host;
  }
  if (host == now->host && port == now->port) return;
  PublishRelayAddress(sh, host, port);
}
