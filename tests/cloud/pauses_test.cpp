// The real length of every pause of the start-up retry loops, measured once
// each at the service's own pace; the other tests run the loops quicker. The
// cases run side by side, so the whole table takes as long as its longest
// pause.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/balancer.h"
#include "cloud/cloud_id.h"
#include "fakes/fake_balancer.h"
#include "testkit/testkit.h"

namespace {

const char* kHost = "127.0.0.1";

// Starts the balancer on port after ms: the attempts before that fail to connect.
std::thread StartLater(fakes::FakeBalancer* b, int port, int ms) {
  return std::thread([b, port, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    EXPECT_TRUE(b->StartRoutes(port, "10.0.0.7", 7007));
  });
}

// Asks the balancer on port, at the real pace, for an identifier or for the
// relay server, until it has a usable answer.
void Ask(bool identifier, int port) {
  if (identifier) {
    free(GetBallancerCloudID(kHost, port, kRealPace));
    return;
  }
  char* server = nullptr;
  int cloud_port = 0;
  GetCloudServerAndPort(kHost, port, "AABBCCDDEEFF", &server, &cloud_port, "SOLVI", "",
                        kRealPace);
  free(server);
}

// Asks a balancer that fails to connect once (up after 1 s).
long long AfterConnectFailure(bool identifier) {
  fakes::FakeBalancer late;
  int port = kt::FreePort();
  std::thread up = StartLater(&late, port, 1000);
  long long t0 = kt::NowMs();
  Ask(identifier, port);
  long long took = kt::NowMs() - t0;
  up.join();
  return took;
}

// Asks a balancer whose first answer is of no use.
long long AfterUselessAnswer(bool identifier) {
  fakes::FakeBalancer b;
  EXPECT_TRUE(b.StartRoutes(0, "10.0.0.7", 7007));
  b.Script({fakes::ReplyStep("{\"message\":\"\",\"code\":404}")});
  long long t0 = kt::NowMs();
  Ask(identifier, b.Port());
  return kt::NowMs() - t0;
}

// Reads an identifier file that never appears: ten tries.
long long MissingFile() {
  std::string dir = kt::MakeTempDir();
  long long t0 = kt::NowMs();
  free(GetFsCloudID(dir.c_str(), kRealPace));
  return kt::NowMs() - t0;
}

// Stores a new identifier in a directory that appears 1 s after the
// balancer gave it: the store is retried. Timed from the balancer's answer,
// since a rejected candidate first looks for a stored identifier (ten tries).
long long DirectoryLate() {
  fakes::FakeBalancer b;
  EXPECT_TRUE(b.StartRoutes(0, "10.0.0.7", 7007));
  std::string config = kt::MakeTempDir() + "/later";
  long long asked = 0;
  std::thread maker([&b, &asked, config] {
    EXPECT_TRUE(b.WaitRequests(1, 30000));
    asked = kt::NowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    mkdir(config.c_str(), 0700);
  });
  char given[] = "1234567";  // too short: a new identifier is asked for and stored
  free(GetCloudID(config.c_str(), kHost, b.Port(), 1, given, kRealPace));
  long long done = kt::NowMs();
  maker.join();
  return done - asked;
}

TEST(RetryPauses, RealLengths) {
  struct Case {
    const char* what;
    long long pause_ms;  // what the routine waits in all
    bool drawn;          // a balancer retry: drawn between 0.6 and 1.4 times that
    std::function<long long()> run;
  };
  const std::vector<Case> cases = {
      {"identifier request: connect failure", 5000, true,
       [] { return AfterConnectFailure(true); }},
      {"relay server request: connect failure", 10000, true,
       [] { return AfterConnectFailure(false); }},
      {"identifier request: answer without one", 5000, true,
       [] { return AfterUselessAnswer(true); }},
      {"relay server request: unusable answer", 5000, true,
       [] { return AfterUselessAnswer(false); }},
      {"identifier file: ten tries, 1 s apart", 9000, false, MissingFile},
      // timed from when the test saw the request, which may be a little late
      {"identifier file: store retried", 4900, false, DirectoryLate},
  };
  std::vector<long long> took(cases.size(), 0);
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i)
    runs.emplace_back([&, i] { took[i] = cases[i].run(); });
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    printf("%-40s %6lld ms\n", c.what, took[i]);
    long long least = c.drawn ? c.pause_ms * 6 / 10 : c.pause_ms;
    long long most = c.drawn ? c.pause_ms * 14 / 10 : c.pause_ms;
    EXPECT_GE(took[i], least) << c.what;
    // Loose: a pause twice as long would show, a loaded machine would not.
    EXPECT_LT(took[i], most * 3 / 2 + 1000) << c.what;
  }
}

}  // namespace
