// The service binary run against the cloud's fakes on 127.0.0.1, for the
// fault, soak, load and hardening suites: the test kit's stand-in cloud,
// a relay server, a camera stand-in, and the process's output drained on a
// thread of its own (a service whose standard error is not read would
// block on its log lines).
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

// Identifier every rig device registers under; channel k is kCloudId + "/k".
extern const char kCloudId[];
std::string ChannelId(int number);

// The start command the cloud sends to begin a session.
std::string StartCommand(int number);

// Output of a process, read by a thread until the process closes it.
using OutputDrain = kt::OutputDrain;

// What /proc tells of a process.
struct Sample {
  int fds = -1;
  int threads = -1;
  long rss_kb = -1;
  long cpu_ticks = -1;  // user + system time, in clock ticks
};
Sample Measure(pid_t pid);
std::string Describe(const Sample& s);

// The test kit's stand-in cloud (balancer and relay) with a camera stand-in.
struct Service : kt::StandInCloud {
  fakes::FakeCamera camera;
  kt::Proc proc;  // its output in proc.output
  std::string dir;
  int channels = 0;

  ~Service() { Kill(); }
  // Starts the relay on a free port, the balancer on the API port naming it,
  // and the camera in hand-over mode (each accepted camera socket goes to the
  // test).
  bool StartCloud(const fakes::CameraOptions& cam = HandOver());
  // Starts the binary with n channels on the camera's port and extra args.
  // Debug lines are on unless extra says otherwise.
  bool Launch(int n, const std::vector<std::string>& extra = {},
              const std::vector<std::string>& env = {});
  bool Alive();
  void Kill();
  // Waits until channel number registered at least times (total) and is live.
  bool WaitRegistered(int number, int times, int timeout_ms = 20000);
  int Registrations(int number) { return relay.Registrations(ChannelId(number)); }
  Sample Now() { return Measure(proc.pid); }
  // Polls until the process holds want descriptors.
  bool WaitFds(int want, int timeout_ms);

  static fakes::CameraOptions HandOver();
};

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
bool OpenSession(Service& s, int number, Session* out, const std::string& extra = "");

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
// Waits until the peer has ended the connection (EOF or error); reads and
// drops what arrives meanwhile. False on timeout.
bool WaitPeerEnd(int fd, int timeout_ms);

using kt::NowMs;

}  // namespace rig
