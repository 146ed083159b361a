#include "fakes/faults.h"

namespace fakes {

namespace {

const char* const kNames[] = {"none",          "refuse",          "accept-close",
                              "read-close",    "blackhole",       "bad-hello",
                              "start-close",   "keepalive-close", "keepalive-reset",
                              "start-hold",    "balancer-down"};
static_assert(sizeof kNames / sizeof kNames[0] == (size_t)Fault::kBalancerDown + 1,
              "a name for every fault, in order");

// The relay's mode under a fault; refuse and balancer-down have none of
// their own.
RelayMode ModeOf(Fault f) {
  switch (f) {
    case Fault::kAcceptClose: return RelayMode::kCloseAtOnce;
    case Fault::kReadClose: return RelayMode::kReadThenClose;
    case Fault::kBlackhole: return RelayMode::kHoldSilent;
    case Fault::kBadHello: return RelayMode::kBadHello;
    case Fault::kStartClose: return RelayMode::kStartThenClose;
    case Fault::kKeepAliveClose: return RelayMode::kKeepAliveThenClose;
    case Fault::kKeepAliveReset: return RelayMode::kKeepAliveThenReset;
    case Fault::kStartHold: return RelayMode::kStartAndHold;
    default: return RelayMode::kRegister;
  }
}

}  // namespace

bool ParseFault(const std::string& name, Fault* out) {
  for (int i = 0; i < (int)(sizeof kNames / sizeof kNames[0]); ++i) {
    if (name != kNames[i]) continue;
    *out = (Fault)i;
    return true;
  }
  return false;
}

const char* FaultName(Fault f) { return kNames[(int)f]; }

std::string FaultNames() {
  std::string out;
  for (const char* n : kNames) out += (out.empty() ? "" : "|") + std::string(n);
  return out;
}

void ApplyFault(Fault f, FakeRelay* relay, FakeBalancer* balancer, int balancer_port,
                const std::string& relay_host, int named_relay_port) {
  if (f == Fault::kBalancerDown) {
    balancer->Stop();
  } else if (!balancer->Running()) {
    balancer->StartRoutes(balancer_port, relay_host,
                          named_relay_port != 0 ? named_relay_port : relay->port());
  }
  RelayMode mode = ModeOf(f);
  bool up = f != Fault::kRefuse;
  // A healthy relay that stays healthy keeps its connections.
  if (relay->Running() && up && mode == RelayMode::kRegister &&
      relay->Mode() == RelayMode::kRegister)
    return;
  relay->Stop();
  relay->SetMode(mode);
  if (up) relay->Start(relay->port());
}

}  // namespace fakes
