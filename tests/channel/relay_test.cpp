// The stream relay between the fake cloud and the fake camera on 127.0.0.1:
// the start command first, data both ways unchanged, partial writes, every
// kind of ending, and registering again after each.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "channel/relay.h"
#include "channel_fixture.h"
#include "core/log.h"
#include "fakes/fake_camera.h"
#include "fakes/fake_relay.h"
#include "testkit/testkit.h"

namespace {

using chtest::MakeChannel;
using chtest::RandomBytes;
using chtest::RunChannel;
using chtest::WaitStatus;

const char kId[] = "AABBCCDDEEFF/1";
const char kDescribe[] =
    "DESCRIBE rtsp://127.0.0.1/ch1/0 RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";

// Local port of a connected socket, or -1.
int LocalPort(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(fd, (struct sockaddr*)&a, &len) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

int PeerPort(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (getpeername(fd, (struct sockaddr*)&a, &len) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

// The socket of this process whose local port is port and whose peer's port
// is peer (the service's end of a loopback connection); -1 when none.
int FindSocket(int port, int peer) {
  for (int fd = 0; fd < 1024; ++fd)
    if (LocalPort(fd) == port && PeerPort(fd) == peer) return fd;
  return -1;
}

// Receive and send timeouts of fd in whole seconds ("rcv/snd").
std::string Timeouts(int fd) {
  struct timeval r = {0, 0}, w = {0, 0};
  socklen_t len = sizeof r;
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, &len);
  len = sizeof w;
  getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, &len);
  return std::to_string(r.tv_sec) + "/" + std::to_string(w.tv_sec);
}

bool WaitTimeouts(int fd, const std::string& want, int timeout_ms) {
  long long end = kt::NowMs() + timeout_ms;
  while (Timeouts(fd) != want) {
    if (kt::NowMs() >= end) return false;
    usleep(10 * 1000);
  }
  return true;
}

// A channel registered with the fake relay, its camera being the fake camera.
class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    EnableDubug = 1;
    ASSERT_TRUE(relay_.Start());
    port_ = relay_.port();
  }
  void StartChannel(const fakes::CameraOptions& o = fakes::CameraOptions()) {
    ASSERT_TRUE(camera_.Start(o));
    StartChannelTo(camera_.port());
  }
  void StartChannelTo(int cam_port) {
    ch_ = MakeChannel("rtsp://admin:@127.0.0.1:" + std::to_string(cam_port) + "/ch1/0", 0,
                      port_);
    RunChannel(ch_);
    ASSERT_TRUE(relay_.WaitRegistrations(kId, 1, 10000));
    ASSERT_TRUE(WaitStatus(ch_, '1', 5000));
  }
  // Starts a session; the returned socket is the cloud's end of it.
  int Session(const std::string& command = kDescribe) {
    int fd = relay_.StartSession(kId, command, 10000);
    EXPECT_GE(fd, 0);
    return fd;
  }
  fakes::FakeRelay relay_;
  fakes::FakeCamera camera_;
  ChannelInfo* ch_ = nullptr;
  int port_ = 0;  // the relay server's
};

TEST_F(RelayTest, StartCommandIsTheCamerasFirstBytes) {
  fakes::CameraOptions o;
  o.reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
  StartChannel(o);
  int fd = Session();
  ASSERT_TRUE(camera_.WaitReceived(0, strlen(kDescribe), 5000));
  EXPECT_EQ(camera_.Received(0), kDescribe);
  EXPECT_EQ(kt::RecvFor(fd, o.reply.size(), 5000), o.reply) << "the answer reaches the cloud";
  EXPECT_EQ(ch_->status.load(), '2');
  close(fd);
}

// A start command longer than one 256-byte receive: the first 256 bytes are
// the first request, the rest follows through the relay, in order.
TEST_F(RelayTest, LongStartCommandArrivesWholeAndInOrder) {
  StartChannel();
  std::string cmd = "SETUP rtsp://127.0.0.1/ch1/0 RTSP/1.0\r\n" + std::string(700, 'h') + "\r\n\r\n";
  int fd = Session(cmd);
  ASSERT_TRUE(camera_.WaitReceived(0, cmd.size(), 5000));
  EXPECT_EQ(camera_.Received(0), cmd);
  close(fd);
}

TEST_F(RelayTest, MebibytesBothWaysArriveUnchanged) {
  StartChannel();
  int fd = Session();
  ASSERT_TRUE(camera_.WaitReceived(0, strlen(kDescribe), 5000));
  const std::string up = RandomBytes(6 << 20, 1);    // cloud to camera
  const std::string down = RandomBytes(5 << 20, 2);  // camera to cloud
  std::atomic<bool> sent_up{false}, sent_down{false};
  std::thread a([&] { sent_up = kt::SendAll(fd, up); });
  std::thread b([&] { sent_down = camera_.Send(0, down); });
  std::string got = kt::RecvFor(fd, down.size(), 60000);
  a.join();
  b.join();
  EXPECT_TRUE(sent_up);
  EXPECT_TRUE(sent_down);
  ASSERT_EQ(got.size(), down.size());
  EXPECT_EQ(fakes::Fnv1a(got.data(), got.size()), fakes::Fnv1a(down.data(), down.size()));
  uint64_t want = strlen(kDescribe) + up.size();
  ASSERT_TRUE(camera_.WaitReceived(0, want, 60000));
  EXPECT_EQ(camera_.ReceivedCount(0), want);
  uint64_t digest = fakes::Fnv1a(kDescribe, strlen(kDescribe));
  EXPECT_EQ(camera_.ReceivedDigest(0), fakes::Fnv1a(up.data(), up.size(), digest));
  close(fd);
  EXPECT_TRUE(relay_.WaitRegistrations(kId, 2, 10000));
}

// A camera that reads slowly through a tiny receive buffer holds the relay's
// sends back; nothing is lost or repeated on the way.
TEST_F(RelayTest, SlowTinyBufferCameraLosesNothing) {
  fakes::CameraOptions o;
  o.rcvbuf = 1024;
  o.read_chunk = 300;
  o.read_delay_ms = 1;
  StartChannel(o);
  int fd = Session();
  const std::string up = RandomBytes(512 << 10, 3);
  ASSERT_TRUE(kt::SendAll(fd, up));
  std::string want = std::string(kDescribe) + up;
  ASSERT_TRUE(camera_.WaitReceived(0, want.size(), 60000));
  EXPECT_TRUE(camera_.Received(0) == want);
  close(fd);
}

// Ending from either side ends the other side at once (not after the 10 s or
// 60 s timeouts), and the channel registers again.
TEST_F(RelayTest, CloudClosingEndsTheCameraSideAtOnce) {
  StartChannel();
  int fd = Session();
  ASSERT_TRUE(camera_.WaitReceived(0, strlen(kDescribe), 5000));
  long long t0 = kt::NowMs();
  close(fd);
  ASSERT_TRUE(camera_.WaitPeerClosed(0, 9000));
  EXPECT_LT(camera_.PeerClosedAt(0) - t0, 5000);
  EXPECT_TRUE(relay_.WaitRegistrations(kId, 2, 5000));
  EXPECT_TRUE(WaitStatus(ch_, '1', 5000));
}

TEST_F(RelayTest, CameraClosingEndsTheCloudSideAtOnce) {
  StartChannel();
  int fd = Session();
  ASSERT_TRUE(camera_.WaitReceived(0, strlen(kDescribe), 5000));
  ASSERT_TRUE(camera_.Send(0, "RTSP/1.0 200 OK\r\n\r\nlast words"));
  long long t0 = kt::NowMs();
  camera_.Close(0);
  EXPECT_EQ(kt::ReadUntilClose(fd, 9000).bytes, "RTSP/1.0 200 OK\r\n\r\nlast words");
  EXPECT_LT(kt::NowMs() - t0, 5000);
  close(fd);
  EXPECT_TRUE(relay_.WaitRegistrations(kId, 2, 5000));
}

TEST_F(RelayTest, CameraThatClosesAtOnceEndsTheRelay) {
  fakes::CameraOptions o;
  o.mode = fakes::CameraMode::kCloseAtOnce;
  StartChannel(o);
  int fd = Session();
  EXPECT_EQ(kt::ReadUntilClose(fd, 9000).bytes, "");
  close(fd);
  EXPECT_TRUE(relay_.WaitRegistrations(kId, 2, 5000));
  EXPECT_EQ(camera_.Connections(), 1);
}

TEST_F(RelayTest, CameraNotListening) {
  chtest::StderrCapture err;
  int cam_port = kt::FreePort();
  StartChannelTo(cam_port);
  int fd = Session();
  EXPECT_EQ(kt::ReadUntilClose(fd, 9000).bytes, "") << "the cloud connection is closed";
  close(fd);
  EXPECT_TRUE(relay_.WaitRegistrations(kId, 2, 5000)) << "and made again at once";
  std::string log = err.Text();
  EXPECT_NE(log.find("[KORVO]F:CloudStart, L:"), std::string::npos);
  EXPECT_NE(log.find(", CloudStart: Connect to camera...\n"), std::string::npos);
  EXPECT_NE(log.find(", Connect to Camera Error, please check you stream 127.0.0.1 " +
                     std::to_string(cam_port) + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Start Working Chanel Online"), std::string::npos);
}

// The timeouts in force on each connection, read from the service's own
// sockets (this process holds both ends of every loopback connection):
// 120 s while registered, then 60 s on the cloud side and 10 s on the camera
// side during a relay.
TEST_F(RelayTest, TimeoutsOfEachConnection) {
  fakes::CameraOptions o;
  o.mode = fakes::CameraMode::kHandOver;
  StartChannel(o);
  int cloud = relay_.TakeConnection(kId, 5000);
  ASSERT_GE(cloud, 0);
  int channel_sock = FindSocket(PeerPort(cloud), LocalPort(cloud));
  ASSERT_GE(channel_sock, 0);
  EXPECT_EQ(Timeouts(channel_sock), "120/120");
  ASSERT_TRUE(kt::SendAll(cloud, kDescribe));
  int cam = camera_.TakeConnection(5000);
  ASSERT_GE(cam, 0);
  EXPECT_EQ(kt::RecvFor(cam, strlen(kDescribe), 5000), kDescribe);
  int camera_sock = FindSocket(PeerPort(cam), LocalPort(cam));
  ASSERT_GE(camera_sock, 0);
  EXPECT_TRUE(WaitTimeouts(camera_sock, "10/10", 5000)) << Timeouts(camera_sock);
  EXPECT_TRUE(WaitTimeouts(channel_sock, "60/60", 5000)) << Timeouts(channel_sock);
  close(cam);
  EXPECT_EQ(kt::RecvFor(cloud, 1, 5000), "");
  close(cloud);
  EXPECT_TRUE(relay_.WaitRegistrations(kId, 2, 5000));
}

// Relay log lines, in the order one relay writes them.
TEST_F(RelayTest, RelayLogLines) {
  chtest::StderrCapture err;
  StartChannel();
  int fd = Session();
  ASSERT_TRUE(camera_.WaitReceived(0, strlen(kDescribe), 5000));
  close(fd);
  ASSERT_TRUE(relay_.WaitRegistrations(kId, 2, 5000));
  std::string log = err.Text();
  size_t pos = 0;
  for (const char* line :
       {"F:ChLoop, L:", ", Recive start stream command from Server start Cloud "
                        "<<<<<<<<<<<<<<<<<<<<<<<<\n",
        "F:ChLoop, L:", ", CloudStart...  uri = /ch1/0\n", "F:CloudStart, L:",
        ", CloudStart: Connect to camera...\n", "F:SocketClient, L:", ", connect success\n",
        "F:CloudStart, L:", ", Socket created\n", "F:CloudStart, L:",
        ", Start Working Chanel Online\n"}) {
    size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    pos = at;
  }
  for (const char* line :
       {"F:CloudLoopCamera, L:", ", Camera thread start \n", "F:CloudLoopServer, L:",
        ", Server thread start\n", "F:CloudLoopCamera, L:", ", Close Read Loop\n",
        ", CAMERA thread exit\n", ", SERVER thread exit\n", "F:CloudStart, L:",
        ", waiting for Camera thread exit...\n", ", Stop Working Chanel Offile \n"})
    EXPECT_NE(log.find(line, pos), std::string::npos) << line << "\n" << log;
}

// Both directions driven directly: a destination that takes bytes slowly and
// whose send timeout is short returns partial counts; the direction must send
// the rest, so the receiver always holds an exact prefix of what was sent.
TEST(RelayDirection, PartialWritesLoseAndRepeatNothing) {
  // The source pair keeps the system's buffers, so receives fill the
  // direction's whole buffer; the sink gets a tiny receive buffer.
  int src_port = 0, sink_port = 0;
  int src_listen = kt::ListenLoopback(&src_port);
  int sink_listen = kt::ListenLoopback(&sink_port);
  ASSERT_TRUE(src_listen >= 0 && sink_listen >= 0);
  int small = 2048;
  setsockopt(sink_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // src pair: the test writes into feed, the direction reads src.
  int feed = kt::ConnectLoopback(src_port);
  int src = kt::AcceptTimeout(src_listen, 5000);
  // dst pair: the direction writes dst, a slow reader reads sink.
  int dst = kt::ConnectLoopback(sink_port);
  int sink = kt::AcceptTimeout(sink_listen, 5000);
  ASSERT_TRUE(feed >= 0 && src >= 0 && dst >= 0 && sink >= 0);
  setsockopt(dst, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  struct timeval tv = {0, 300 * 1000};
  setsockopt(dst, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const std::string data = RandomBytes(64 << 10, 4);
  std::thread writer([&] {
    kt::SendAll(feed, data);
    shutdown(feed, SHUT_WR);  // the direction then ends with "Close Read Loop"
  });
  RelayPair pair = {&src, &dst};
  std::thread direction([&] { CloudLoopServer(&pair); });
  std::string got;
  // About 20 KB/s: one 8096-byte send outlasts the 300 ms send timeout,
  // while some bytes move well within each 300 ms.
  char buf[512];
  for (;;) {
    ssize_t n = recv(sink, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
    usleep(25 * 1000);
  }
  direction.join();
  writer.join();
  ASSERT_LE(got.size(), data.size());
  EXPECT_TRUE(got == data.substr(0, got.size())) << "bytes lost or repeated";
  EXPECT_GT(got.size(), 8096u * 2) << "the relay stopped early";
  for (int fd : {feed, src, dst, sink, src_listen, sink_listen}) close(fd);
}

}  // namespace
