// Soak with bounded counts: several channels at once, some registering and
// being dropped by the cloud over and over, the others carrying relay session
// after relay session (every one checked by digest, ended in turn by either
// side's close or reset). Descriptors, threads and resident memory of the
// service are the same at the end as after the warm-up.
//
// Each cycle comes once the channel's connection has lived long enough to
// count as healthy (kt::kProvenAgeMs): a cloud that ends connections sooner is
// a sick one, and its retries are paced.
//
// KORVO_SOAK_SECONDS (default 45) and KORVO_SOAK_CHANNELS (default 16, half
// of them relaying) bound the run; the long suite raises the time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rig.h"
#include "testkit/testkit.h"

namespace {

int EnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v != nullptr ? atoi(v) : fallback;
}

struct Counts {
  std::atomic<int> drops{0};
  std::atomic<int> sessions{0};
  std::atomic<long long> bytes{0};
  std::atomic<int> broken{0};
  std::mutex mu;
  std::string first_error;
  void Fail(const std::string& e) {
    ++broken;
    std::lock_guard<std::mutex> g(mu);
    if (first_error.empty()) first_error = e;
  }
};

// The cloud takes the channel's registered connection, proves it with a
// keep-alive packet answered "ok" (a connection closed before that is one of
// a sick cloud, retried with growing pauses) and closes it.
void DropLoop(kt::Device* s, int number, long long end, Counts* c) {
  while (kt::NowMs() < end) {
    if (!s->relay.WaitAged(kt::ChannelId(number), kt::kProvenAgeMs, 20000)) continue;
    int fd = s->relay.TakeConnection(kt::ChannelId(number), 5000);
    if (fd < 0) continue;
    if (!kt::SendAll(fd, "\r\n\r\n") || kt::RecvFor(fd, 2, 5000) != "ok")
      c->Fail("channel " + std::to_string(number) + ": no \"ok\" to a keep-alive");
    close(fd);
    ++c->drops;
  }
}

// Relay sessions one after another; the camera connections of all channels
// arrive at one camera, so opening a session is serialised.
void SessionLoop(kt::Device* s, int number, long long end, std::mutex* open_mu, Counts* c) {
  for (uint32_t round = 0; kt::NowMs() < end; ++round) {
    rig::Session ss;
    if (!s->relay.WaitAged(kt::ChannelId(number), kt::kProvenAgeMs, 20000)) {
      c->Fail("channel " + std::to_string(number) + " not registered again");
      continue;
    }
    {
      std::lock_guard<std::mutex> g(*open_mu);
      if (!rig::OpenSession(*s, number, &ss)) {
        c->Fail("session did not open on channel " + std::to_string(number));
        continue;
      }
    }
    rig::Flow f = rig::Exchange(ss, 16 * 1024 + round % 7 * 4096, number * 100000 + round);
    if (!f.intact) c->Fail("channel " + std::to_string(number) + ": " + f.error);
    c->bytes += (long long)(f.to_camera + f.to_cloud);
    switch (round % 4) {
      case 0: close(ss.cloud); ss.cloud = -1; break;
      case 1: rig::ResetClose(&ss.cloud); break;
      case 2: close(ss.camera); ss.camera = -1; break;
      default: rig::ResetClose(&ss.camera); break;
    }
    int other = ss.cloud >= 0 ? ss.cloud : ss.camera;
    if (!kt::ReadUntilClose(other, 8000).Ended()) c->Fail("relay did not end at once");
    ++c->sessions;
  }
}

TEST(Soak, RegisterDropAndRelayCyclesStayFlat) {
  const int seconds = EnvInt("KORVO_SOAK_SECONDS", 45);
  const int channels = EnvInt("KORVO_SOAK_CHANNELS", 16);
  const int relaying = channels / 2;
  kt::Device s;
  ASSERT_TRUE(s.StartCloud());
  ASSERT_TRUE(s.Launch(channels, {"-enable_debug=0"}));
  for (int k = 1; k <= channels; ++k) ASSERT_TRUE(s.WaitRegistered(k, 1)) << k;

  Counts c;
  std::mutex open_mu;
  auto run = [&](int secs) {
    long long end = kt::NowMs() + secs * 1000LL;
    std::vector<std::thread> ts;
    for (int k = 1; k <= channels; ++k) {
      if (k <= relaying)
        ts.emplace_back(SessionLoop, &s, k, end, &open_mu, &c);
      else
        ts.emplace_back(DropLoop, &s, k, end, &c);
    }
    for (std::thread& t : ts) t.join();
  };
  // Settles every channel into having had its relays and reconnects.
  auto settle = [&]() -> kt::Sample {
    for (int k = 1; k <= channels; ++k) EXPECT_TRUE(s.WaitRegistered(k, 1)) << k;
    usleep(1500 * 1000);
    return s.Now();
  };

  run(5);  // warm-up: first relays, first reconnects, allocator pools
  kt::Sample start = settle();
  int drops0 = c.drops, sessions0 = c.sessions;
  run(seconds);
  kt::Sample end = settle();
  ASSERT_TRUE(s.Alive());

  int drops = c.drops - drops0, sessions = c.sessions - sessions0;
  printf("soak %d s, %d channels: %d register/drop cycles, %d relay sessions (%d per relaying "
         "channel), %lld bytes relayed intact\n",
         seconds, channels, drops, sessions, relaying ? sessions / relaying : 0,
         (long long)c.bytes);
  printf("start: %s\nend:   %s\n", kt::Describe(start).c_str(), kt::Describe(end).c_str());
  RecordProperty("drops", drops);
  RecordProperty("sessions", sessions);
  EXPECT_EQ(c.broken, 0) << c.first_error;
  // A cycle every kProvenAgeMs and a little: about seven seconds.
  EXPECT_GT(drops, seconds / 8 * (channels - relaying)) << "too few cycles to mean anything";
  EXPECT_GT(sessions, seconds / 8 * relaying);
  EXPECT_EQ(end.fds, start.fds);
  EXPECT_EQ(end.threads, start.threads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Resident memory may move by allocator noise, not grow with the cycles.
  // (A sanitizer build holds freed memory back and grows its shadow. Under the
  // emulator the resident size is mostly the emulator's own, whose translated
  // code cache grows as more code paths run: no measure of the service.)
  if (!kt::KorvoEmulated()) {
    EXPECT_LE(end.rss_kb, start.rss_kb + 1024);
  }
#endif
}

}  // namespace
