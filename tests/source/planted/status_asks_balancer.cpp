// Planted for the layer check (tests/source/CMakeLists.txt): a status/ file
// that would ask the balancer for the relay server, compiled as status/'s
// files are (its include path) and linked as its layer check links (against
// the layers below it alone). Each way in must fail the build; reading the
// relay address, which status/ does, builds.
#include "channel/channel_types.h"

#if defined(THROUGH_THE_RECORD)
// The way in before the relay address had its own owner.
void Planted(const ChannelInfo* ch) { ch->shared->askBalancer(); }
#elif defined(THROUGH_THE_OWNER_HEADER)
#include "service/relay_owner.h"
void Planted(const ChannelInfo*) { AskBalancerOnce(nullptr); }
#elif defined(DECLARED_HERE)
void AskBalancerOnce(void* owner);
void Planted(const ChannelInfo*) { AskBalancerOnce(nullptr); }
#else
void Planted(const ChannelInfo* ch) {
  if (ch != nullptr) (void)ch->shared->relay.load()->host;
}
#endif

int main() {
  Planted(nullptr);
  return 0;
}
