// Sessions through the relays of a device (kt::Device, the test kit's), for
// the fault, soak, load and hardening suites: opened from the cloud's end,
// taken at the camera's, and bytes moved through them both ways and checked.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_balancer.h"
#include "fakes/fake_camera.h"
#include "fakes/fake_relay.h"
#include "testkit/service_fixture.h"
#include "testkit/testkit.h"

namespace rig {

// The start command the cloud sends to begin a session.
std::string StartCommand(int number);

// A session between the cloud's end and the camera's end of one relay.
struct Session {
  int cloud = -1;
  int camera = -1;
  ~Session() { Close(); }
  void Close();
};

// Starts a session on channel number: the start command (plus extra bytes in
// the same send) from the cloud, the camera connection taken and checked to
// begin with exactly those bytes. False on any failure.
bool OpenSession(kt::Device& s, int number, Session* out, const std::string& extra = "");

// Moves bytes both ways through an open session at once: `bytes` from the
// cloud to the camera and `bytes` back, each a seeded pseudo-random stream
// written in chunks of varying size; readers take varying small amounts.
// True when every byte arrived in order, none lost or repeated (digest and
// count compared). Fails when a direction makes no progress for stall_ms.
struct Flow {
  uint64_t to_camera = 0;  // bytes that arrived at the camera
  uint64_t to_cloud = 0;
  bool intact = false;
  std::string error;
};
Flow Exchange(const Session& s, uint64_t bytes, uint32_t seed, int stall_ms = 30000);

// Sets SO_LINGER 0 and closes: the peer sees a reset.
void ResetClose(int* fd);
}  // namespace rig
