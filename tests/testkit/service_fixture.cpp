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
