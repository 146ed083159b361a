#include "testkit/service_fixture.h"

#include <stdio.h>

namespace kt {

bool StandInCloud::StartBalancer(int relay_port) {
  if (relay_port == 0) relay_port = FreePort();
  if (balancer.StartRoutes(kApiPort, "127.0.0.1", relay_port)) return true;
  fprintf(stderr, "the balancer's port %d is taken\n", kApiPort);
  return false;
}

bool StandInCloud::StartCloud(fakes::RelayMode mode) {
  relay.SetMode(mode);
  return relay.Start() && StartBalancer(relay.port());
}

const char kCloudId[] = "FAULTRIG01";

std::string ChannelId(int number) { return std::string(kCloudId) + "/" + std::to_string(number); }

fakes::CameraOptions Device::HandOver() {
  fakes::CameraOptions o;
  o.mode = fakes::CameraMode::kHandOver;
  return o;
}

bool Device::StartCloud(const fakes::CameraOptions& cam) {
  return StandInCloud::StartCloud() && camera.Start(cam);
}

bool Device::Launch(int n, const std::vector<std::string>& extra,
                    const std::vector<std::string>& env) {
  channels = n;
  if (dir.empty()) dir = MakeTempDir();
  std::string streams;
  for (int k = 1; k <= n; ++k) {
    if (k > 1) streams += ",";
    streams += "rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/ch" + std::to_string(k);
  }
  std::vector<std::string> args = {"-sleep=0", std::string("-mac_string=") + kCloudId,
                                   "-enable_http=0", "-config_dir=" + dir, "-enable_debug=1",
                                   "-streams=" + streams};
  args.insert(args.end(), extra.begin(), extra.end());
  proc = StartKorvo(args, dir, env);
  if (proc.pid < 0) return false;
  // Another copy holding the lock would end this one at once.
  if (!proc.output.WaitFor("Check ok\n", 10000)) {
    fprintf(stderr, "service did not take the lock:\n%s\n", proc.output.Text().c_str());
    return false;
  }
  return true;
}

bool Device::Alive() {
  if (proc.pid < 0 || proc.reaped) return false;
  return WaitExit(proc, 0) == -1;
}

void Device::Kill() { kt::Kill(proc); }

bool Device::WaitRegistered(int number, int times, int timeout_ms) {
  return relay.WaitRegistrations(ChannelId(number), times, timeout_ms);
}

bool Device::WaitFds(int want, int timeout_ms) {
  return WaitUntil([&] { return Measure(proc.pid).fds == want; }, timeout_ms);
}

void ServiceTest::SetUp() { dir_ = MakeTempDir(); }

void ServiceTest::TearDown() {
  for (auto& p : procs_) Kill(*p);
}

Proc& ServiceTest::Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& cwd) {
  procs_.push_back(std::make_unique<Proc>(StartKorvo(args, cwd.empty() ? dir_ : cwd, env)));
  return *procs_.back();
}

Proc& ServiceTest::SpawnHere(const std::string& exe, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  procs_.push_back(std::make_unique<Proc>(Spawn(exe, args, dir_, env)));
  return *procs_.back();
}

}  // namespace kt
