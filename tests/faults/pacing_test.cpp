// The service binary against a cloud (or a camera) that is sick in a way that
// ends every connection soon after it is made: each channel's attempts stay
// paced, a second apart at the most and fewer as the spell goes on, never a
// loop; once the cloud is healthy every channel registers again. Attempts
// are counted as the stand-in relay and this test's network namespace's
// kernel (TCP active opens, the camera connections included) see them. Then a
// viewer's session on a connection that lived long enough starts the count
// again: the channel registers at once after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "rig.h"
#include "testkit/fleet.h"

namespace {

enum class Camera { kAccepts, kRefuses, kCloses };

struct SickCase {
  const char* name;
  fakes::RelayMode relay;
  Camera camera;
};

void PrintTo(const SickCase& c, std::ostream* os) { *os << c.name; }

class Pacing : public testing::TestWithParam<SickCase> {};

const int kChannels = 2;
const int kSpellSec = 10;

TEST_P(Pacing, SickSpellIsPacedAndEveryChannelComesBack) {
  const SickCase& c = GetParam();
  ASSERT_GE(kt::ActiveOpens(), 0);
  kt::Device d;
  fakes::CameraOptions cam;
  cam.mode = c.camera == Camera::kCloses ? fakes::CameraMode::kCloseAtOnce
                                         : fakes::CameraMode::kRecord;
  cam.keep_bytes = 4096;
  ASSERT_TRUE(d.StartCloud(cam));
  d.relay.SetKeepAlive(1000);
  ASSERT_TRUE(d.Launch(kChannels, {"-enable_debug=0"}));
  // Healthy first: every connection proven.
  for (int k = 1; k <= kChannels; ++k) {
    ASSERT_TRUE(d.relay.WaitAged(kt::ChannelId(k), kt::kProvenAgeMs, 30000))
        << k << "\n" << d.proc.output.Text();
  }
  if (c.camera == Camera::kRefuses) d.camera.Stop();

  long long opens = kt::ActiveOpens();
  int relay0 = d.relay.Connections(), lines0 = d.proc.output.Count("\n");
  d.relay.Stop();  // drops every connection: each channel reconnects at once
  d.relay.SetMode(c.relay);
  ASSERT_TRUE(d.relay.Start(d.relay.port()));
  sleep(kSpellSec);
  int relay = d.relay.Connections() - relay0;
  long long camera = kt::ActiveOpens() - opens - relay;
  int lines = d.proc.output.Count("\n") - lines0;
  printf("%s, %d s: %.1f relay and %.1f camera connections a channel, %d log lines\n", c.name,
         kSpellSec, (double)relay / kChannels, (double)camera / kChannels, lines);
  // The first attempt at once, three more a second apart (0.6 to 1.4 s, never
  // under a second), then 1-2, 2-4, 4-8 s: 6 or 7 in 10 s. A loop makes
  // thousands; attempts a second apart for ever, 10 or 11.
  EXPECT_GE(relay, 2 * kChannels) << "it keeps trying";
  EXPECT_LE(relay, 8 * kChannels) << "a second apart at the most, then growing pauses";
  EXPECT_LE(camera, relay) << "at most one camera connection per attempt";
  EXPECT_LE(lines, 3 * relay + 2 * kChannels) << "a line or two per attempt, no more";

  d.relay.Stop();
  d.relay.SetMode(fakes::RelayMode::kRegister);
  ASSERT_TRUE(d.relay.Start(d.relay.port()));
  for (int k = 1; k <= kChannels; ++k) {
    EXPECT_TRUE(d.relay.WaitRegistrations(kt::ChannelId(k), 1, 45000))
        << "channel " << k << " back within the longest pause";
  }
  EXPECT_TRUE(d.Alive());
}

const SickCase kSick[] = {
    {"accept_close", fakes::RelayMode::kCloseAtOnce, Camera::kAccepts},
    {"read_close", fakes::RelayMode::kReadThenClose, Camera::kAccepts},
    {"start_close", fakes::RelayMode::kStartThenClose, Camera::kAccepts},
    {"keepalive_close", fakes::RelayMode::kKeepAliveThenClose, Camera::kAccepts},
    {"keepalive_reset", fakes::RelayMode::kKeepAliveThenReset, Camera::kAccepts},
    {"camera_refuses", fakes::RelayMode::kStartAndHold, Camera::kRefuses},
    {"camera_closes", fakes::RelayMode::kStartAndHold, Camera::kCloses},
};

INSTANTIATE_TEST_SUITE_P(Modes, Pacing, testing::ValuesIn(kSick),
                         [](const testing::TestParamInfo<SickCase>& i) {
                           return std::string(i.param.name);
                         });

// After a sick spell has backed a channel off, a viewer's real session on a
// connection that lived long enough shows the cloud healthy: the channel
// registers again at once, not after its backed-off pause (up to 30 s).
TEST(PacingSession, LongEnoughSessionStartsTheCountAgain) {
  kt::Device d;
  ASSERT_TRUE(d.StartCloud());
  d.relay.SetKeepAlive(1000);
  ASSERT_TRUE(d.Launch(1, {"-enable_debug=0"}));
  ASSERT_TRUE(d.WaitRegistered(1, 1)) << d.proc.output.Text();
  const std::string id = kt::ChannelId(1);
  // Seven quick failures: the next pause would be 15 to 30 s.
  int before = d.relay.Connections();
  d.relay.Stop();
  d.relay.SetMode(fakes::RelayMode::kCloseAtOnce);
  ASSERT_TRUE(d.relay.Start(d.relay.port()));
  ASSERT_TRUE(d.relay.WaitConnections(before + 7, 60000));
  d.relay.Stop();
  d.relay.SetMode(fakes::RelayMode::kRegister);
  ASSERT_TRUE(d.relay.Start(d.relay.port()));
  int regs = d.Registrations(1);
  ASSERT_TRUE(d.relay.WaitAged(id, kt::kProvenAgeMs, 60000));

  rig::Session ss;
  ASSERT_TRUE(rig::OpenSession(d, 1, &ss)) << d.proc.output.Text();
  EXPECT_TRUE(rig::Exchange(ss, 64 * 1024, 7).intact);
  ss.Close();
  long long t0 = kt::NowMs();
  EXPECT_TRUE(d.WaitRegistered(1, regs + 1, 30000));
  double back = kt::SecondsSince(t0);
  printf("registered again %.1f s after a session on a proven connection\n", back);
  EXPECT_LT(back, 3) << "at once, not after the backed-off pause";
}

}  // namespace
