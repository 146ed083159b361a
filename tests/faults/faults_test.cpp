// The service binary against misbehaving peers on 127.0.0.1: peers that close,
// reset or fall silent in the middle of a relay, a camera that refuses, a
// relay server and a balancer that are down at start or answer badly, a start
// command with stream data behind it, a flood of keep-alive packets. After
// each fault the service is alive, holds no more descriptors than before, the
// channel registers again, and every byte of a completed transfer arrived in
// order, none lost or repeated.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rig.h"

namespace {

using rig::Exchange;
using rig::Flow;
using kt::NowMs;
using kt::Device;
using rig::Session;

// The long suite (tools/long-suite.sh) sets this: the 60-second cases and
// the large transfer run only there.
bool LongSuite() { return getenv("KORVO_LONG_SUITE") != nullptr; }

// Cases that only wait out the start-up's retry pauses or a peer's time limit
// prove timing, not memory or thread safety: the sanitizer suites skip them.
bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

uint64_t EnvBytes(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v != nullptr ? strtoull(v, nullptr, 10) : fallback;
}

// Descriptors of the running service while channel 1 waits registered.
int IdleFds(Device& s) {
  usleep(300 * 1000);
  return s.Now().fds;
}

// A fresh session on channel 1 moves data intact and ends by the cloud's close.
void ExpectWorkingSession(Device& s, uint32_t seed) {
  int before = s.Registrations(1);
  Session ss;
  ASSERT_TRUE(rig::OpenSession(s, 1, &ss)) << s.proc.output.Text();
  Flow f = Exchange(ss, 64 * 1024, seed);
  EXPECT_TRUE(f.intact) << f.error;
  close(ss.cloud);
  ss.cloud = -1;
  EXPECT_TRUE(kt::ReadUntilClose(ss.camera, 8000).Ended()) << "camera side ends at once";
  EXPECT_TRUE(s.WaitRegistered(1, before + 1));
}

enum Fault { kCloudClose, kCloudReset, kCameraClose, kCameraReset };

struct FaultCase {
  const char* name;
  Fault fault;
};

TEST(Faults, PeerEndsMidRelay) {
  Device s;
  ASSERT_TRUE(s.StartCloud());
  ASSERT_TRUE(s.Launch(1));
  ASSERT_TRUE(s.WaitRegistered(1, 1)) << s.proc.output.Text();
  int idle = IdleFds(s);
  const FaultCase cases[] = {{"cloud closes", kCloudClose},
                             {"cloud resets", kCloudReset},
                             {"camera closes", kCameraClose},
                             {"camera resets", kCameraReset}};
  uint32_t seed = 1;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A healthy connection first: the quick sessions after it stay within
    // the fixed-pace retries.
    ASSERT_TRUE(s.relay.WaitAged(kt::ChannelId(1), kt::kProvenAgeMs, 20000));
    int before = s.Registrations(1);
    Session ss;
    ASSERT_TRUE(rig::OpenSession(s, 1, &ss)) << s.proc.output.Text();
    Flow f = Exchange(ss, 256 * 1024, seed++);
    ASSERT_TRUE(f.intact) << f.error;
    // Data in flight towards the ending side when the fault strikes.
    kt::SendAll(c.fault == kCloudClose || c.fault == kCloudReset ? ss.camera : ss.cloud,
                std::string(100000, 'x'));
    int* ending = c.fault == kCloudClose || c.fault == kCloudReset ? &ss.cloud : &ss.camera;
    int other = ending == &ss.cloud ? ss.camera : ss.cloud;
    if (c.fault == kCloudReset || c.fault == kCameraReset) {
      rig::ResetClose(ending);
    } else {
      close(*ending);
      *ending = -1;
    }
    // The other side is let go at once, not after a timeout.
    long long t0 = NowMs();
    EXPECT_TRUE(kt::ReadUntilClose(other, 8000).Ended());
    long long took = NowMs() - t0;
    EXPECT_LT(took, 8000);
    EXPECT_TRUE(s.WaitRegistered(1, before + 1)) << s.proc.output.Text();
    EXPECT_TRUE(s.Alive());
    EXPECT_TRUE(s.WaitFds(idle, 5000)) << kt::Describe(s.Now()) << " idle " << idle;
    ExpectWorkingSession(s, seed++);
  }
  EXPECT_TRUE(s.Alive());
}

// A camera that refuses the connection: the cloud connection is closed and
// the channel registers again at once, round after round, while the other
// channel stays undisturbed and works (the log lines: the in-process
// RelayTest.CameraNotListening).
TEST(Faults, CameraRefuses) {
  Device s;
  ASSERT_TRUE(s.StartCloud());
  int dead = kt::FreePort();  // nothing listens there
  std::string streams = "-streams=rtsp://127.0.0.1:" + std::to_string(dead) +
                        "/dead,rtsp://127.0.0.1:" + std::to_string(s.camera.port()) + "/live";
  ASSERT_TRUE(s.Launch(2, {streams}));
  ASSERT_TRUE(s.WaitRegistered(1, 1)) << s.proc.output.Text();
  ASSERT_TRUE(s.WaitRegistered(2, 1));
  for (int round = 0; round < 3; ++round) {
    int before = s.Registrations(1);
    int cloud = s.relay.StartSession(kt::ChannelId(1), rig::StartCommand(1), 10000);
    ASSERT_GE(cloud, 0);
    EXPECT_TRUE(kt::ReadUntilClose(cloud, 8000).Ended());
    close(cloud);
    EXPECT_TRUE(s.WaitRegistered(1, before + 1));
  }
  // The other channel was never disturbed.
  EXPECT_EQ(s.Registrations(2), 1);
  Session ss;
  ASSERT_TRUE(rig::OpenSession(s, 2, &ss));
  EXPECT_TRUE(Exchange(ss, 64 * 1024, 9).intact);
  EXPECT_TRUE(s.Alive());
}

// A camera that stays silent ends the relay after its 10-second limit, and
// the channel registers again.
TEST(Faults, CameraSilentEndsRelay) {
  if (SanitizerBuild()) GTEST_SKIP() << "timing case: native suite only";
  Device s;
  ASSERT_TRUE(s.StartCloud());
  ASSERT_TRUE(s.Launch(1));
  ASSERT_TRUE(s.WaitRegistered(1, 1)) << s.proc.output.Text();
  int idle = IdleFds(s);
  Session ss;
  ASSERT_TRUE(rig::OpenSession(s, 1, &ss));
  ASSERT_TRUE(Exchange(ss, 64 * 1024, 3).intact);
  long long t0 = NowMs();
  // The camera reads on but sends nothing; the cloud sends nothing either.
  EXPECT_TRUE(kt::ReadUntilClose(ss.cloud, 40000).Ended());
  long long took = NowMs() - t0;
  EXPECT_GE(took, 9000) << "ended before the camera's limit";
  EXPECT_TRUE(kt::ReadUntilClose(ss.camera, 5000).Ended());
  EXPECT_TRUE(s.WaitRegistered(1, 2));
  EXPECT_TRUE(s.WaitFds(idle, 5000)) << kt::Describe(s.Now());
  RecordProperty("camera_silent_ms", std::to_string(took));
}

// A cloud that stops sending while the camera streams on ends the relay after
// the cloud's 60-second limit.
TEST(Faults, CloudSilentEndsRelay) {
  if (!LongSuite()) GTEST_SKIP() << "60-second case: long suite only";
  Device s;
  ASSERT_TRUE(s.StartCloud());
  ASSERT_TRUE(s.Launch(1));
  ASSERT_TRUE(s.WaitRegistered(1, 1));
  Session ss;
  ASSERT_TRUE(rig::OpenSession(s, 1, &ss));
  ASSERT_TRUE(Exchange(ss, 64 * 1024, 4).intact);
  long long t0 = NowMs();
  bool ended = false;
  while (!ended && NowMs() - t0 < 120000) {
    // The camera keeps its direction alive; the cloud reads but never sends.
    kt::SendAll(ss.camera, "frame");
    char buf[64];
    while (recv(ss.cloud, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    ended = kt::ReadUntilClose(ss.camera, 1000).Ended();
  }
  long long took = NowMs() - t0;
  EXPECT_TRUE(ended);
  EXPECT_GE(took, 55000);
  EXPECT_TRUE(s.WaitRegistered(1, 2));
  RecordProperty("cloud_silent_ms", std::to_string(took));
}

// The start command with stream data behind it in the same segment: the
// camera receives every byte, the start command first, in order.
TEST(Faults, StartCommandAndDataInOneSegment) {
  Device s;
  ASSERT_TRUE(s.StartCloud());
  ASSERT_TRUE(s.Launch(1));
  ASSERT_TRUE(s.WaitRegistered(1, 1));
  const size_t command = rig::StartCommand(1).size();
  const size_t totals[] = {256, 257, 300, 8096 + 100, 65536};
  int round = 1;
  for (size_t total : totals) {
    SCOPED_TRACE(total);
    std::string extra;
    for (size_t i = 0; command + i < total; ++i) extra.push_back((char)('a' + i % 26));
    Session ss;
    ASSERT_TRUE(rig::OpenSession(s, 1, &ss, extra)) << "camera got other bytes";
    EXPECT_TRUE(Exchange(ss, 32 * 1024, 20 + round).intact);
    ss.Close();
    EXPECT_TRUE(s.WaitRegistered(1, ++round));
  }
  EXPECT_TRUE(s.Alive());
}

// Keep-alive packets far faster than the channel answers them: the channel
// answers without spinning and stays usable.
TEST(Faults, KeepAliveFlood) {
  Device s;
  ASSERT_TRUE(s.StartCloud());
  ASSERT_TRUE(s.Launch(1));
  ASSERT_TRUE(s.WaitRegistered(1, 1));
  int conn = s.relay.CurrentConnection(kt::ChannelId(1));
  kt::Sample before = s.Now();
  s.relay.SetKeepAlive(1);
  usleep(4000 * 1000);
  s.relay.SetKeepAlive(0);
  kt::Sample after = s.Now();
  EXPECT_GE(s.relay.OkReplies(conn), 2);
  long ticks = after.cpu_ticks - before.cpu_ticks;
  EXPECT_LT(ticks, sysconf(_SC_CLK_TCK)) << "more than 1 s of CPU in 4 s of flood";
  RecordProperty("flood_cpu_ticks", std::to_string(ticks));
  EXPECT_TRUE(s.Alive());
  // The cloud drops the flooded connection; the channel comes back and works.
  int fd = s.relay.TakeConnection(kt::ChannelId(1), 5000);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(s.WaitRegistered(1, 2));
  ExpectWorkingSession(s, 30);
}

// A peer the start-up needs that is down or misbehaves at start: the service
// stays up, goes on once the peer answers, every channel registers and a
// session works.
//  - the relay server down: the balancer names it, it comes up 3 s later (the
//    pace and the silence of the retries: the in-process
//    ChLoopTest.ServerDownIsRetriedSilently);
//  - the balancer down: start-up waits for it and goes no further meanwhile;
//  - the balancer answering garbage, answering too slowly, then closing
//    without an answer: each is a failed attempt, the next good answer is taken.
enum StartFault { kRelayDown, kBalancerDown, kBalancerMisbehaves };

struct StartFaultCase {
  const char* name;
  StartFault fault;
  bool timing;       // only waits out retry pauses: not under the sanitizers
  int channels;
  int down_ms;       // how long the peer stays down after the launch
  int register_ms;   // then each channel registers within this
  uint32_t seed;
};

void PrintTo(const StartFaultCase& c, std::ostream* os) { *os << c.name; }

class FaultsAtStart : public testing::TestWithParam<StartFaultCase> {};

TEST_P(FaultsAtStart, ServiceWaitsAndGoesOn) {
  const StartFaultCase& c = GetParam();
  if (c.timing && SanitizerBuild()) GTEST_SKIP() << "timing case: native suite only";
  Device s;
  ASSERT_TRUE(s.camera.Start(Device::HandOver()));
  int relay_port = kt::FreePort();
  if (c.fault != kRelayDown) {
    ASSERT_TRUE(s.relay.Start(relay_port));
  }
  if (c.fault != kBalancerDown) {
    ASSERT_TRUE(s.StartBalancer(relay_port));
  }
  if (c.fault == kBalancerMisbehaves) {
    std::string garbage;
    for (int i = 0; i < 600; ++i) garbage.push_back((char)(i * 37 + 11));
    s.balancer.Script({fakes::ReplyStep(garbage),
                       fakes::ReplyStep(fakes::BalancerServerReply("127.0.0.1", relay_port),
                                        3500),
                       fakes::CloseStep()});
  }
  ASSERT_TRUE(s.Launch(c.channels));
  if (c.fault == kRelayDown) {
    ASSERT_TRUE(s.proc.output.WaitFor("Cloud param:", 15000)) << s.proc.output.Text();
  }
  usleep(c.down_ms * 1000);
  EXPECT_TRUE(s.Alive());
  if (c.fault == kRelayDown) {
    ASSERT_TRUE(s.relay.Start(relay_port));
  }
  if (c.fault == kBalancerDown) {
    EXPECT_EQ(s.proc.output.Count("Cloud param:"), 0);
    ASSERT_TRUE(s.StartBalancer(relay_port));
  }
  for (int k = 1; k <= c.channels; ++k)
    EXPECT_TRUE(s.WaitRegistered(k, 1, c.register_ms)) << k << "\n" << s.proc.output.Text();
  if (c.fault == kBalancerMisbehaves) {
    EXPECT_GE(s.balancer.Requests().size(), 4u);
    EXPECT_TRUE(s.Alive());
  }
  ExpectWorkingSession(s, c.seed);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, FaultsAtStart,
    testing::Values(StartFaultCase{"RelayServerDown", kRelayDown, false, 2, 3000, 10000, 40},
                    StartFaultCase{"BalancerDown", kBalancerDown, true, 1, 2500, 30000, 50},
                    StartFaultCase{"BalancerMisbehaves", kBalancerMisbehaves, true, 1, 0, 60000,
                                   60}),
    [](const testing::TestParamInfo<StartFaultCase>& i) { return std::string(i.param.name); });

// The relay server and the balancer gone together, then the relay server back
// alone: every channel, the first included, registers again while the
// balancer stays gone, and a session works. The long suite keeps both gone
// past the ten minutes after which the first channel asks the balancer: it
// asks once, is refused, and goes back to the relay server with the others
// (the question's pace, in process with a short second: tests/service).
struct BothGoneCase {
  const char* name;
  bool long_suite;  // more than ten minutes: the long suite only
  int gone_ms;
  int questions;  // the first channel's questions to the balancer meanwhile
};

void PrintTo(const BothGoneCase& c, std::ostream* os) { *os << c.name; }

class RelayBackBalancerGone : public testing::TestWithParam<BothGoneCase> {};

TEST_P(RelayBackBalancerGone, EveryChannelRegistersAgain) {
  const BothGoneCase& c = GetParam();
  if (c.long_suite && !LongSuite()) GTEST_SKIP() << "eleven-minute case: long suite only";
  const char kQuestion[] = "relay server unusable for 600 s, asking the balancer again\n";
  const int kChannels = 3;
  Device s;
  ASSERT_TRUE(s.StartCloud(Device::HandOver()));
  ASSERT_TRUE(s.Launch(kChannels, {"-enable_debug=0"}));
  for (int k = 1; k <= kChannels; ++k) ASSERT_TRUE(s.WaitRegistered(k, 1)) << k;
  int relay_port = s.relay.port();
  s.balancer.Stop();
  s.relay.Stop();
  usleep((useconds_t)c.gone_ms * 1000);
  ASSERT_TRUE(s.Alive());
  ASSERT_TRUE(s.relay.Start(relay_port));
  // A channel's pauses grow to at most 30 s while the relay server is gone.
  for (int k = 1; k <= kChannels; ++k)
    EXPECT_TRUE(s.WaitRegistered(k, 2, 45000)) << k << "\n" << s.proc.output.Text();
  EXPECT_EQ(s.proc.output.Count(kQuestion), c.questions) << s.proc.output.Text();
  ExpectWorkingSession(s, 70);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RelayBackBalancerGone,
    testing::Values(BothGoneCase{"ForSeconds", false, 5000, 0},
                    BothGoneCase{"ForElevenMinutes", true, 660000, 1}),
    [](const testing::TestParamInfo<BothGoneCase>& i) { return std::string(i.param.name); });

// Many bytes each way through one relay, with small receive buffers on both
// peers so that every send of the relay is taken in pieces.
TEST(Faults, LargeTransferBothWays) {
  uint64_t bytes = EnvBytes("KORVO_FAULT_BYTES", 64ull << 20);
  Device s;
  fakes::CameraOptions cam = Device::HandOver();
  cam.rcvbuf = 32768;
  ASSERT_TRUE(s.StartCloud(cam));
  ASSERT_TRUE(s.Launch(1));
  ASSERT_TRUE(s.WaitRegistered(1, 1));
  int idle = IdleFds(s);
  Session ss;
  ASSERT_TRUE(rig::OpenSession(s, 1, &ss));
  int small = 32768;
  setsockopt(ss.cloud, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  long long t0 = NowMs();
  Flow f = Exchange(ss, bytes, 77, 60000);
  long long ms = NowMs() - t0;
  EXPECT_TRUE(f.intact) << f.error << " camera got " << f.to_camera << ", cloud got "
                        << f.to_cloud;
  printf("relayed %llu bytes each way intact in %lld ms (%.1f MiB/s each way)\n",
         (unsigned long long)bytes, ms, ms > 0 ? bytes / 1048576.0 / (ms / 1000.0) : 0.0);
  RecordProperty("bytes_each_way", std::to_string(bytes));
  ss.Close();
  EXPECT_TRUE(s.WaitRegistered(1, 2));
  EXPECT_TRUE(s.WaitFds(idle, 5000));
  EXPECT_TRUE(s.Alive());
}

}  // namespace
