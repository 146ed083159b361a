// The one fixture of the tests that start the service binary: a stand-in
// cloud (the balancer on the build's API port, naming a relay server) and the
// binary started in a fresh directory, every process it started killed at the
// end of the test; and a device (Device): the binary with n channels on a
// camera stand-in, for the fault, soak, load and hardening suites.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_balancer.h"
#include "fakes/fake_camera.h"
#include "fakes/fake_relay.h"
#include "testkit/testkit.h"

namespace kt {

// The balancer's port compiled into the service binary (the build's
// KORVO_API_PORT): the one port a test cannot choose. Every other port a test
// uses is free (FreePort, a fake's own) or given on the command line.
constexpr int kApiPort = KORVO_TEST_API_PORT;

// How long a channel's connection must have lived before the cloud's start
// command or a dropped connection counts, for the service, as the end of a
// healthy connection (five seconds, channel/chloop.cpp), with a margin. A
// test that cycles a channel faster meets a sick cloud's paced retries.
constexpr int kProvenAgeMs = 5500;

// The cloud as the service binary meets it.
struct StandInCloud {
  fakes::FakeBalancer balancer;
  fakes::FakeRelay relay;

  // The balancer on kApiPort, naming relay_port on 127.0.0.1 as the relay
  // server (0: a port where nothing listens) and handing out identifiers.
  // False (and a line on standard error) when the port is taken.
  bool StartBalancer(int relay_port = 0);
  // The relay in mode on a free port, then the balancer naming it.
  bool StartCloud(fakes::RelayMode mode = fakes::RelayMode::kRegister);
};

// Identifier every Device registers under; channel k is kCloudId + "/k".
extern const char kCloudId[];
std::string ChannelId(int number);

// The stand-in cloud with a camera stand-in and the binary started with n
// channels on the camera's port; killed when it goes.
struct Device : StandInCloud {
  fakes::FakeCamera camera;
  Proc proc;  // its output in proc.output
  std::string dir;
  int channels = 0;

  ~Device() { Kill(); }
  // Starts the relay on a free port, the balancer on the API port naming it,
  // and the camera in hand-over mode (each accepted camera socket goes to the
  // test).
  bool StartCloud(const fakes::CameraOptions& cam = HandOver());
  // Starts the binary with n channels on the camera's port and extra args,
  // and waits until it holds the lock. Debug lines are on unless extra says
  // otherwise.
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

class ServiceTest : public testing::Test, public StandInCloud {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The service binary with args, in dir_ (or cwd), kept until the end.
  Proc& Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& cwd = "");
  // Any program (a shell or unshare around the binary), in dir_, kept the same way.
  Proc& SpawnHere(const std::string& exe, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {});

  std::string dir_;
  std::vector<std::unique_ptr<Proc>> procs_;
};

}  // namespace kt
