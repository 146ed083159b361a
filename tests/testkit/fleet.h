// A fleet of devices on one machine: n copies of the service binary, each in
// a mount namespace of its own (a private /tmp: its lock file and identifier),
// all in the caller's network namespace with the stand-in cloud, so that what
// the cloud sees of them is counted by the namespace's kernel. Start the
// program in a network namespace of its own (tests/isolated.sh): the
// balancer listens on the binary's fixed API port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/faults.h"
#include "testkit/service_fixture.h"

namespace kt {

// Connection attempts (TCP active opens) made in this network namespace so
// far; -1 when /proc/net/snmp cannot be read.
long long ActiveOpens();

struct Fleet : StandInCloud {
  std::vector<std::unique_ptr<Proc>> devices;
  int channels = 0;
  // Every device's cameras: one port that reads what it gets and keeps little
  // of it; a session's start command reaches it.
  fakes::FakeCamera camera;

  ~Fleet() { Stop(); }
  // The relay on a free port sending keep-alive packets every keepalive_ms,
  // the balancer naming it, the camera. False when a port is taken.
  bool StartCloud(int keepalive_ms);
  // The camera's port refusing connections (down), or taking them in mode.
  bool SetCamera(bool up, fakes::CameraMode mode = fakes::CameraMode::kRecord);
  // n devices of c channels each, started one right after another, without
  // debug; device i registers as Fleet::Id(i). False when one cannot start.
  bool Launch(int n, int c);
  static std::string Id(int device);  // "fleet-dev-0007"
  // The cloud sick in one of fakes::Fault's ways, or healthy again.
  void SetFault(fakes::Fault f);
  // Channels with a live registration on the relay.
  int Registered() const;
  // CPU time of every device so far, in clock ticks.
  long CpuTicks() const;
  // Lines the devices wrote so far, all together.
  int LogLines() const;
  // Kills every device.
  void Stop();
};

}  // namespace kt
