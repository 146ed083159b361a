// The cloud-side fakes that the channel tests and the local cloud simulator
// build on: the REGISTER parse, and a relayed session from a viewer's socket
// through the real channel to an echoing camera.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "channel_fixture.h"
#include "core/log.h"
#include "fakes/fake_camera.h"
#include "fakes/fake_relay.h"
#include "fakes/sock.h"
#include "testkit/testkit.h"

namespace {

TEST(FakeRelayParse, RegisterMessages) {
  const std::string good =
      "REGISTER={\"cloudid\":\"ID/2\",\"login\":\"u\",\"password\":\"p:w\",\"uri\":\"/a/b\","
      "\"model\":\"\",\"vendor\":\"V\",\"devkey\":\"K\"}";
  fakes::Registration r;
  ASSERT_TRUE(fakes::ParseRegister(good, &r));
  EXPECT_EQ(r.raw, good);
  EXPECT_EQ(r.cloudid, "ID/2");
  EXPECT_EQ(r.login, "u");
  EXPECT_EQ(r.password, "p:w");
  EXPECT_EQ(r.uri, "/a/b");
  EXPECT_EQ(r.model, "");
  EXPECT_EQ(r.vendor, "V");
  EXPECT_EQ(r.devkey, "K");
  for (const std::string& bad :
       {good + "\n", good.substr(0, good.size() - 1), "REGISTER=" + good.substr(9, 5) + "\"}",
        std::string("register={}"), std::string(""),
        std::string("REGISTER={\"login\":\"u\",\"cloudid\":\"ID/2\",\"password\":\"\","
                    "\"uri\":\"/\",\"model\":\"\",\"vendor\":\"V\",\"devkey\":\"K\"}")})
    EXPECT_FALSE(fakes::ParseRegister(bad, nullptr)) << bad;
}

// A stopped relay still holds its port: tests that take a relay down and up
// again run beside other tests that pick free ports, and one of those once
// took the port in between (the channel then registered with a stranger).
TEST(FakeRelayDown, PortRefusesAndStaysHeldUntilUp) {
  fakes::FakeRelay relay;
  ASSERT_TRUE(relay.Start());
  const int port = relay.port();
  relay.Stop();
  EXPECT_EQ(kt::ConnectLoopback(port), -1) << "refused while down";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  EXPECT_NE(bind(fd, (struct sockaddr*)&a, sizeof a), 0) << "the port is free to others";
  close(fd);
  ASSERT_TRUE(relay.Start(port));
  int c = kt::ConnectLoopback(port);
  EXPECT_GE(c, 0) << "up again on the same port";
  if (c >= 0) close(c);
}

// A viewer's socket relayed by the fake relay through the channel to an
// echoing camera: what the viewer sends comes back, and when the viewer goes
// the session ends and the channel registers again.
TEST(FakeRelaySession, ViewerThroughChannelToEchoCamera) {
  EnableDubug = 0;
  fakes::FakeRelay relay;
  ASSERT_TRUE(relay.Start());
  fakes::FakeCamera camera;
  fakes::CameraOptions o;
  o.mode = fakes::CameraMode::kEcho;
  o.reply = "RTSP/1.0 200 OK\r\n\r\n";
  ASSERT_TRUE(camera.Start(o));
  ChannelInfo* ch = chtest::MakeChannel(
      "rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/v", 0, relay.port(), "SIM");
  chtest::RunChannel(ch);
  ASSERT_TRUE(relay.WaitRegistrations("SIM/1", 1, 10000));

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string cmd = "OPTIONS rtsp://x RTSP/1.0\r\n\r\n";
  ASSERT_TRUE(relay.RelaySession("SIM/1", cmd, pair[1], 5000));
  EXPECT_EQ(relay.ActiveSessions(), 1);
  EXPECT_EQ(kt::RecvFor(pair[0], o.reply.size() + cmd.size(), 5000), o.reply + cmd);
  const std::string data = chtest::RandomBytes(300000, 9);
  ASSERT_TRUE(kt::SendAll(pair[0], data));
  EXPECT_TRUE(kt::RecvFor(pair[0], data.size(), 10000) == data);
  close(pair[0]);
  EXPECT_TRUE(camera.WaitPeerClosed(0, 5000));
  EXPECT_TRUE(relay.WaitRegistrations("SIM/1", 2, 10000));
  long long end = kt::NowMs() + 5000;
  while (relay.ActiveSessions() != 0 && kt::NowMs() < end) usleep(20000);
  EXPECT_EQ(relay.ActiveSessions(), 0);
}

}  // namespace
