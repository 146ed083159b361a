// The service binary end to end: the balancer names the fake relay server, the
// channels register, answer keep-alives and relay sessions to the fake camera,
// and the process holds no more descriptors or threads after many sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fakes/fake_camera.h"
#include "testkit/service_fixture.h"

namespace {

const char kId1[] = "AABBCCDDEEFF/1";
const char kId2[] = "AABBCCDDEEFF/2";
const char kDescribe[] = "DESCRIBE rtsp://127.0.0.1/ch1/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n";

long long Now() { return kt::NowMs(); }

// Polls a figure of the process until it equals want.
template <typename F>
bool WaitValue(F figure, int want, int timeout_ms) {
  long long end = Now() + timeout_ms;
  while (figure() != want) {
    if (Now() >= end) return false;
    usleep(50 * 1000);
  }
  return true;
}

class ChannelServiceTest : public kt::ServiceTest {
 protected:
  void SetUp() override {
    kt::ServiceTest::SetUp();
    ASSERT_TRUE(camera_.Start());
    ASSERT_TRUE(StartCloud());
    dead_port_ = kt::FreePort();
  }
  void StartService(const std::string& debug = "1") {
    std::string streams = "rtsp://admin:@127.0.0.1:" + std::to_string(camera_.port()) +
                          "/ch1/0,rtsp://u:p@127.0.0.1:" + std::to_string(dead_port_) + "/ch1/1";
    proc_ = &Start({"-sleep=0", "-mac_string=AABBCCDDEEFF", "-enable_http=0",
                    "-enable_debug=" + debug, "-model=M7", "-streams=" + streams});
    ASSERT_TRUE(relay.WaitRegistrations(kId1, 1, 20000)) << Out();
    ASSERT_TRUE(relay.WaitRegistrations(kId2, 1, 20000)) << Out();
  }
  std::string Out() { return proc_->output.Text(); }
  fakes::FakeCamera camera_;
  kt::Proc* proc_ = nullptr;
  int dead_port_ = 0;
};

TEST_F(ChannelServiceTest, RegistersAnswersAndRelays) {
  StartService();
  bool seen1 = false, seen2 = false;
  for (const fakes::Registration& r : relay.History()) {
    seen1 |= r.raw ==
             "REGISTER={\"cloudid\":\"AABBCCDDEEFF/1\",\"login\":\"admin\",\"password\":\"\","
             "\"uri\":\"/ch1/0\",\"model\":\"M7\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}";
    seen2 |= r.raw ==
             "REGISTER={\"cloudid\":\"AABBCCDDEEFF/2\",\"login\":\"u\",\"password\":\"p\","
             "\"uri\":\"/ch1/1\",\"model\":\"M7\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}";
  }
  EXPECT_TRUE(seen1 && seen2) << Out();
  // The line is written before the channels start, but the output is read by
  // a thread of its own: wait for the line itself, then look at its routine.
  ASSERT_TRUE(proc_->output.WaitFor(",  count: 2\n", 5000)) << Out();
  std::string out = Out();
  size_t at = out.find(",  count: 2\n");
  size_t line = out.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  EXPECT_EQ(out.compare(line, 17, "[KORVO]F:main, L:"), 0) << out.substr(line, at - line);

  int conn = relay.CurrentConnection(kId1);
  ASSERT_TRUE(relay.Send(kId1, "\r\n\r\n"));
  EXPECT_TRUE(relay.WaitReceived(conn, "ok", 5000));
  EXPECT_TRUE(proc_->output.WaitFor(", Recive ACK Packet , uri = /ch1/0\n", 5000)) << Out();

  int fd = relay.StartSession(kId1, kDescribe, 5000);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(camera_.WaitReceived(0, strlen(kDescribe), 5000));
  EXPECT_EQ(camera_.Received(0), kDescribe);
  ASSERT_TRUE(camera_.Send(0, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n"));
  EXPECT_EQ(kt::RecvFor(fd, 28, 5000), "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
  EXPECT_TRUE(proc_->output.WaitFor(", Start Working Chanel Online\n", 5000));
  close(fd);
  EXPECT_TRUE(camera_.WaitPeerClosed(0, 5000));
  EXPECT_TRUE(relay.WaitRegistrations(kId1, 2, 10000));
  EXPECT_TRUE(proc_->output.WaitFor(", Stop Working Chanel Offile \n", 5000));
}

// Whatever the cloud sends, the channel stays: each bad message drops the
// connection and a new REGISTER follows; a long start command reaches the
// camera whole and in order. Each drop is an unproven connection, so the
// pauses back off (the sixth up to 16 s): each new REGISTER is waited for as
// long as the longest pause.
TEST_F(ChannelServiceTest, BadInputNeverStopsTheChannel) {
  StartService("0");
  const int kLongestPauseMs = 30000 + 5000;
  int regs = 1;
  const std::string bad[] = {std::string("\0\0\0\0", 4), std::string(256, '\x01'),
                             std::string(1000, 'q'), "rtsp lower case only",
                             std::string("\0RTSP", 5)};
  for (const std::string& b : bad) {
    ASSERT_TRUE(relay.Send(kId1, b));
    ASSERT_TRUE(relay.WaitRegistrations(kId1, ++regs, kLongestPauseMs)) << regs;
  }
  std::string cmd = "ANNOUNCE rtsp://x RTSP/1.0\r\n" + std::string(900, 'b') + "\r\n\r\n";
  int fd = relay.StartSession(kId1, cmd, 5000);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(camera_.WaitReceived(0, cmd.size(), 5000));
  EXPECT_EQ(camera_.Received(0), cmd);
  close(fd);
  EXPECT_TRUE(relay.WaitRegistrations(kId1, ++regs, kLongestPauseMs));
  EXPECT_EQ(kt::WaitExit(*proc_, 0), -1) << "the service is still up";
}

// Sessions of every ending, bad messages, the cloud dropping a registered
// connection, a camera that is not there: the service holds as many
// descriptors and threads afterwards as before. Each round begins on a
// connection old enough to count as healthy, so that the quick endings after
// it stay within the first, fixed-pace retries.
TEST_F(ChannelServiceTest, NoDescriptorOrThreadLeaksAfterManySessions) {
  StartService("0");
  // Let the start-up settle: the status-file thread starts after a 2 s pause.
  usleep(3000 * 1000);
  ASSERT_TRUE(relay.WaitRegistrations(kId1, 1, 5000));
  int fds = kt::CountFds(proc_->pid);
  int threads = kt::CountThreads(proc_->pid);
  int regs1 = relay.Registrations(kId1), regs2 = relay.Registrations(kId2);
  int cam = 0;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(relay.WaitAged(kId1, kt::kProvenAgeMs, 10000));
    int fd = relay.StartSession(kId1, kDescribe, 5000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(camera_.WaitReceived(cam, 1, 5000));
    if (round % 2 == 0) {
      close(fd);
    } else {
      camera_.Close(cam);
      ASSERT_EQ(kt::RecvFor(fd, 1, 5000), "");
      close(fd);
    }
    ++cam;
    ASSERT_TRUE(relay.WaitRegistrations(kId1, ++regs1, 10000));
    fd = relay.StartSession(kId2, kDescribe, 5000);  // its camera is not there
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kt::RecvFor(fd, 1, 5000), "");
    close(fd);
    ASSERT_TRUE(relay.WaitRegistrations(kId2, ++regs2, 10000));
    ASSERT_TRUE(relay.Send(kId1, "bad"));
    ASSERT_TRUE(relay.WaitRegistrations(kId1, ++regs1, 10000));
    close(relay.TakeConnection(kId1, 5000));
    ASSERT_TRUE(relay.WaitRegistrations(kId1, ++regs1, 10000));
  }
  EXPECT_TRUE(WaitValue([&] { return kt::CountFds(proc_->pid); }, fds, 5000))
      << fds << " before, " << kt::CountFds(proc_->pid) << " after";
  EXPECT_TRUE(WaitValue([&] { return kt::CountThreads(proc_->pid); }, threads, 5000))
      << threads << " before, " << kt::CountThreads(proc_->pid) << " after";
}

}  // namespace
