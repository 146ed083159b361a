// The ways a sick cloud fails a fleet of devices, switched on and off at run
// time: the cloud simulator's --fault option and "fault NAME" lines, the
// fleet benchmark and the fleet case use these.
#pragma once

#include <string>

#include "fakes/fake_balancer.h"
#include "fakes/fake_relay.h"

namespace fakes {

enum class Fault {
  kNone,          // "none": a healthy cloud
  kRefuse,        // "refuse": the relay server's port refuses connections
  kAcceptClose,   // "accept-close": accepted and closed at once
  kReadClose,     // "read-close": the REGISTER message read, then closed
  kBlackhole,     // "blackhole": accepted, never read, never answered
  kBadHello,      // "bad-hello": REGISTER read, answered with a bad message
  kStartClose,    // "start-close": REGISTER read, answered with the start command, closed
  kKeepAliveClose,  // "keepalive-close": REGISTER read, answered with a keep-alive, closed
  kKeepAliveReset,  // "keepalive-reset": the same, then reset (RST) instead of closed
  kStartHold,     // "start-hold": REGISTER read, answered with the start command, held
                  // (with the camera's port closed: a camera that refuses)
  kBalancerDown,  // "balancer-down": the balancer's port refuses connections
};

// "none", "refuse", ... as above; false for another name.
bool ParseFault(const std::string& name, Fault* out);
const char* FaultName(Fault f);
// Every name, for usage texts: "none|refuse|...".
std::string FaultNames();

// The cloud in fault f from now on. A relay fault drops every relay
// connection open so far (a sick server ends them) and meets new ones as f
// says; going back to none drops those the fault held. The balancer runs on
// balancer_port naming relay_host and named_relay_port (0: the relay's own
// port; a TLS terminator's in front of it), except while f is kBalancerDown;
// the relay keeps its port, held while it refuses.
void ApplyFault(Fault f, FakeRelay* relay, FakeBalancer* balancer, int balancer_port,
                const std::string& relay_host, int named_relay_port = 0);

}  // namespace fakes
