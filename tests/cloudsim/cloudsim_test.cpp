// The simulator as a device, a viewer and a browser meet it: real sockets on
// 127.0.0.1, every port a free one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cloudsim/cloud.h"
#include "fakes/sock.h"
#include "testkit/testkit.h"

namespace {

using cloudsim::Cloud;
using cloudsim::SimChannel;
using cloudsim::SimOptions;

const char kRegister[] =
    "REGISTER={\"cloudid\":\"DEV/1\",\"login\":\"admin\",\"password\":\"\",\"uri\":\"/cam\","
    "\"model\":\"m1\",\"vendor\":\"SOLVI\",\"devkey\":\"k\"}";
const char kOptions[] = "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n";

class CloudsimTest : public ::testing::Test {
 protected:
  void StartCloud(int keepalive_s, int viewer_wait_s = 10, int viewer_port = 0) {
    SimOptions o;
    o.balancer_port = 0;
    o.relay_port = 0;
    o.web_port = 0;
    o.viewer_port = viewer_port;
    o.keepalive_s = keepalive_s;
    o.viewer_wait_s = viewer_wait_s;
    cloud_.reset(new Cloud(o));
    ASSERT_TRUE(cloud_->Start());
  }
  void TearDown() override {
    if (cloud_) cloud_->Stop();
  }
  // Waits until the channel satisfies pred; returns its last state.
  template <class Pred>
  SimChannel WaitChannel(const std::string& id, Pred pred, int timeout_ms = 10000) {
    SimChannel c;
    if (kt::WaitUntil([&] { return cloud_->state().Find(id, &c) && pred(c); }, timeout_ms)) return c;
    ADD_FAILURE() << "channel " << id << " never reached the state waited for (state "
                  << c.state << ")";
    return c;
  }
  int Register(const std::string& msg = kRegister) {
    int fd = kt::ConnectLoopback(cloud_->relay_port());
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(kt::SendAll(fd, msg));
    return fd;
  }
  std::string Http(const std::string& request) {
    int fd = kt::ConnectLoopback(cloud_->web_port());
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(kt::SendAll(fd, request));
    std::string got = kt::ReadUntilClose(fd, 5000).bytes;
    close(fd);
    return got;
  }
  std::unique_ptr<Cloud> cloud_;
};

TEST_F(CloudsimTest, BalancerNamesTheRelayAndHandsOutIdentifiers) {
  StartCloud(10);
  int fd = kt::ConnectLoopback(cloud_->balancer_port());
  ASSERT_GE(fd, 0);
  kt::SendAll(fd, "GET /balancer/server/DEV?vendor=SOLVI&model= HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string a = kt::RecvFor(fd, 4096, 5000);
  close(fd);
  EXPECT_NE(a.find("\"code\":200"), std::string::npos) << a;
  EXPECT_NE(a.find("127.0.0.1|" + std::to_string(cloud_->relay_port())), std::string::npos) << a;
  fd = kt::ConnectLoopback(cloud_->balancer_port());
  kt::SendAll(fd, "GET /balancer/uuid HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  a = kt::RecvFor(fd, 4096, 5000);
  close(fd);
  EXPECT_NE(a.find("\"code\":200"), std::string::npos) << a;
  EXPECT_NE(a.find("\"message\""), std::string::npos) << a;
}

// Register, keep-alive and "ok", a viewer's session relayed both ways and
// counted, the viewer's end closing the device's connection, and the channel
// coming back with its next registration on the same viewer port.
TEST_F(CloudsimTest, DeviceRegistersAnswersKeepAlivesAndRelaysAViewer) {
  StartCloud(1);
  int dev = Register();
  SimChannel c = WaitChannel("DEV/1", [](const SimChannel& x) { return x.state == "registered"; });
  EXPECT_EQ(c.uri, "/cam");
  EXPECT_EQ(c.login, "admin");
  EXPECT_EQ(c.model, "m1");
  EXPECT_EQ(c.register_text, kRegister);
  ASSERT_GT(c.viewer_port, 0);
  EXPECT_EQ(cloud_->state().ViewerUrl(c), "rtsp://127.0.0.1:" + std::to_string(c.viewer_port) + "/cam");

  EXPECT_EQ(kt::RecvFor(dev, 4, 5000), "\r\n\r\n");
  kt::SendAll(dev, "ok");
  WaitChannel("DEV/1", [](const SimChannel& x) { return x.keepalives >= 1; });

  int viewer = kt::ConnectLoopback(c.viewer_port);
  ASSERT_GE(viewer, 0);
  kt::SendAll(viewer, kOptions);
  // Keep-alives may still arrive before the start command; each is answered.
  std::string got;
  for (int i = 0; i < 5; ++i) {
    got = kt::RecvFor(dev, 4, 5000);
    if (got != "\r\n\r\n") break;
    kt::SendAll(dev, "ok");
  }
  got += kt::RecvFor(dev, sizeof kOptions - 1 - got.size(), 5000);
  EXPECT_EQ(got, kOptions);
  WaitChannel("DEV/1", [](const SimChannel& x) { return x.state == "streaming"; });

  std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" + std::string(100000, 'v');
  ASSERT_TRUE(kt::SendAll(dev, reply));
  EXPECT_EQ(kt::RecvFor(viewer, reply.size(), 5000), reply);
  kt::SendAll(viewer, "DESCRIBE");
  EXPECT_EQ(kt::RecvFor(dev, 8, 5000), "DESCRIBE");

  close(viewer);
  EXPECT_EQ(kt::RecvFor(dev, 1, 5000), "");  // the cloud closed the channel's connection
  close(dev);
  c = WaitChannel("DEV/1", [](const SimChannel& x) { return x.viewers_now == 0; });
  EXPECT_EQ(c.state, "offline");
  EXPECT_EQ(c.viewers, 1);
  EXPECT_EQ(c.bytes_to_viewer, reply.size());
  EXPECT_EQ(c.bytes_to_camera, sizeof kOptions - 1 + 8);

  int port = c.viewer_port;
  dev = Register();
  c = WaitChannel("DEV/1", [](const SimChannel& x) { return x.registrations == 2 && x.state == "registered"; });
  EXPECT_EQ(c.viewer_port, port);
  std::string json = cloud_->state().ChannelsJson();
  EXPECT_NE(json.find("\"cloudid\":\"DEV/1\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"registrations\":2"), std::string::npos) << json;
  close(dev);
}

// A start command must never reach the device in one read with a keep-alive:
// the device would pass both to the camera. While a keep-alive is unanswered,
// the viewer's request waits.
TEST_F(CloudsimTest, StartCommandWaitsForTheKeepAliveAnswer) {
  StartCloud(1);
  int dev = Register();
  SimChannel c = WaitChannel("DEV/1", [](const SimChannel& x) { return x.state == "registered"; });
  ASSERT_EQ(kt::RecvFor(dev, 4, 5000), "\r\n\r\n");
  int viewer = kt::ConnectLoopback(c.viewer_port);
  kt::SendAll(viewer, kOptions);
  // Nothing comes while the keep-alive stays unanswered.
  EXPECT_EQ(kt::RecvFor(dev, 1, 1500), "");
  kt::SendAll(dev, "ok");
  EXPECT_EQ(kt::RecvFor(dev, sizeof kOptions - 1, 5000), kOptions);
  close(viewer);
  close(dev);
}

// Channel n is watched on base + n - 1 whatever order the channels register
// in; a channel whose port is already given out takes the next free one.
TEST_F(CloudsimTest, ViewerPortsFollowChannelNumbers) {
  // Three ports in a row that can be listened on, below the ephemeral range
  // (32768 up): there, another test's outgoing connection can hold one of
  // them at any moment, and the simulator could not listen on it.
  int base = 0;
  for (int tries = 0; tries < 50 && !base; ++tries) {
    int p = 20000 + (int)((getpid() * 131 + tries * 977) % 10000);
    int fds[3] = {-1, -1, -1};
    bool all = true;
    for (int k = 0; k < 3; ++k) {
      int q = p + k;
      fds[k] = kt::ListenLoopback(&q);
      all = all && fds[k] >= 0;
    }
    for (int fd : fds) if (fd >= 0) close(fd);
    if (all) base = p;
  }
  ASSERT_GT(base, 0);
  StartCloud(10, 10, base);
  auto reg = [](const std::string& id) {
    return "REGISTER={\"cloudid\":\"" + id +
           "\",\"login\":\"\",\"password\":\"\",\"uri\":\"/s\",\"model\":\"\","
           "\"vendor\":\"\",\"devkey\":\"\"}";
  };
  int d2 = Register(reg("DEV/2"));
  SimChannel c2 = WaitChannel("DEV/2", [](const SimChannel& x) { return x.state == "registered"; });
  int d1 = Register(reg("DEV/1"));
  SimChannel c1 = WaitChannel("DEV/1", [](const SimChannel& x) { return x.state == "registered"; });
  int o1 = Register(reg("OTHER/1"));
  SimChannel o = WaitChannel("OTHER/1", [](const SimChannel& x) { return x.state == "registered"; });
  EXPECT_EQ(c1.viewer_port, base);
  EXPECT_EQ(c2.viewer_port, base + 1);
  EXPECT_EQ(o.viewer_port, base + 2);
  for (int fd : {d1, d2, o1}) close(fd);
}

TEST_F(CloudsimTest, ViewerOfAChannelThatDoesNotComeBackIsTurnedAway) {
  StartCloud(10, 1);
  int dev = Register();
  SimChannel c = WaitChannel("DEV/1", [](const SimChannel& x) { return x.state == "registered"; });
  close(dev);
  WaitChannel("DEV/1", [](const SimChannel& x) { return x.state == "offline"; });
  int viewer = kt::ConnectLoopback(c.viewer_port);
  ASSERT_GE(viewer, 0);
  kt::SendAll(viewer, kOptions);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kt::RecvFor(viewer, 1, 10000), "");  // closed without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  close(viewer);
}

TEST_F(CloudsimTest, AddCameraServiceAnswersWithCorsAndKeepsWhatItGot) {
  StartCloud(10);
  struct Case {
    std::string body;
    std::string want;  // in the answer's JSON
  } cases[] = {
      {"action=addcamera&login=user%40mail.example&password=p+w&login_camera=admin"
       "&password_camera=&data=%7B%22chanels%22%3A%5B%7B%22cloud_id%22%3A%22X%2F1%22%7D%2C"
       "%7B%22cloud_id%22%3A%22X%2F2%22%7D%5D%7D",
       "{\"status\":1,\"message\":\"camera added to account user@mail.example (2 channels)\"}"},
      {"action=add&login=u&password=p&data=%7B%22cloud_id%22%3A%22X%2F2%22%7D",
       "{\"status\":1,\"message\":\"stream added to account u (1 channel)\"}"},
      {"action=add&login=&password=p&data=", "\"status\":0"},
      {"action=remove&login=u", "\"status\":0"},
  };
  for (const Case& k : cases) {
    std::string a = Http("POST /addcamera.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
                         "Origin: http://127.0.0.1:8282\r\nContent-Length: " +
                         std::to_string(k.body.size()) + "\r\n\r\n" + k.body);
    EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
    EXPECT_NE(a.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find(k.want), std::string::npos) << k.body << "\n" << a;
  }
  std::string pre = Http("OPTIONS /addcamera.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Access-Control-Request-Method: POST\r\n\r\n");
  EXPECT_EQ(pre.rfind("HTTP/1.1 204", 0), 0u) << pre;
  EXPECT_NE(pre.find("Access-Control-Allow-Methods: GET, POST, OPTIONS"), std::string::npos);

  std::string added = Http("GET /added.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(added.find("\"login\":\"user@mail.example\""), std::string::npos) << added;
  EXPECT_NE(added.find("\"password\":\"p w\""), std::string::npos) << added;
  EXPECT_NE(added.find("\"data\":\"{\\\"chanels\\\":[{\\\"cloud_id\\\":\\\"X/1\\\"}"),
            std::string::npos) << added;
  std::string page = Http("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(page.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(page.find("user@mail.example"), std::string::npos);
}

}  // namespace

namespace {

// Each fault as a device meets it, switched on a running cloud: what its
// connection to the relay server (or the balancer) gets; a connection held
// from before is dropped by a relay fault; "none" heals it all.
TEST_F(CloudsimTest, FaultsAreSwitchedOnAndOff) {
  StartCloud(100);
  struct Case {
    fakes::Fault fault;
    bool relay_connects;  // false: refused
    const char* answer;   // what the device reads after its REGISTER
    kt::End end;          // and how the connection ends
  };
  const Case cases[] = {
      {fakes::Fault::kRefuse, false, "", kt::End::kEof},
      {fakes::Fault::kAcceptClose, true, "", kt::End::kEof},
      {fakes::Fault::kReadClose, true, "", kt::End::kEof},
      {fakes::Fault::kBlackhole, true, "", kt::End::kTimeout},
      {fakes::Fault::kBadHello, true, "HELLO?", kt::End::kEof},
      {fakes::Fault::kStartClose, true, fakes::kSickStartCommand, kt::End::kEof},
      {fakes::Fault::kKeepAliveClose, true, fakes::kKeepAlivePacket, kt::End::kEof},
      {fakes::Fault::kKeepAliveReset, true, fakes::kKeepAlivePacket, kt::End::kReset},
      {fakes::Fault::kStartHold, true, fakes::kSickStartCommand, kt::End::kTimeout},
      {fakes::Fault::kBalancerDown, true, "", kt::End::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fakes::FaultName(c.fault));
    int held = Register();
    WaitChannel("DEV/1", [](const SimChannel& x) { return x.state == "registered"; });
    cloud_->SetFault(c.fault);
    bool relay_fault = c.fault != fakes::Fault::kBalancerDown;
    kt::Reply before = kt::ReadUntilClose(held, 1000);
    EXPECT_EQ(before.end == kt::End::kTimeout, !relay_fault) << "held connection";
    close(held);
    int fd = kt::ConnectLoopback(cloud_->relay_port());
    EXPECT_EQ(fd >= 0, c.relay_connects);
    if (fd >= 0) {
      kt::SendAll(fd, kRegister);
      kt::Reply r = kt::ReadUntilClose(fd, 1000);
      EXPECT_EQ(r.bytes, c.answer);
      EXPECT_TRUE(r.end == c.end || (c.end == kt::End::kEof && r.end == kt::End::kReset));
      close(fd);
    }
    int b = kt::ConnectLoopback(cloud_->balancer_port());
    EXPECT_EQ(b >= 0, relay_fault) << "balancer";
    if (b >= 0) close(b);
    cloud_->SetFault(fakes::Fault::kNone);
    b = kt::ConnectLoopback(cloud_->balancer_port());
    EXPECT_GE(b, 0) << "balancer back";
    if (b >= 0) close(b);
  }
}

}  // namespace
