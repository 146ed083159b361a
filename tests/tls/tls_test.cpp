// The TLS build of the service (korvo-tls: the pins of the test keys in
// tests/tls/keys compiled in) against a real terminator, haproxy, in front of
// the stand-in balancer and relay, which stay plain and unchanged:
//  - end to end with each key type: the balancer request, REGISTER, the
//    keep-alives and a relayed session byte for byte through TLS;
//  - refused servers: a key not pinned, a plain server, TLS 1.0/1.1 only,
//    a weak suite, a server that closes or never answers the handshake. Each
//    gets its line and nothing reaches the plain server behind it;
//  - a relay restart behind the terminator: every channel comes back.
// The service under test is KORVO_TEST_SERVICE when set (a TLS build for
// another processor, under its emulator), else this tree's korvo-tls.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/sock.h"
#include "rig.h"
#include "testkit/terminator.h"

namespace {

// Before the test kit first asks which binary is the service.
const bool kTlsService = setenv("KORVO_TEST_SERVICE", KORVO_TLS_BIN, 0) == 0;

std::string Key(const std::string& name) {
  return std::string(KORVO_SOURCE_DIR) + "/tests/tls/keys/" + name;
}

kt::TlsForm Form(const std::string& key) {
  kt::TlsForm f;
  f.key = Key(key + ".key");
  f.cert = Key(key + ".crt");
  return f;
}

// "TLS with 127.0.0.1:PORT failed: WHY", as the service logs it.
std::string FailureLine(int port, const std::string& why) {
  return "TLS with 127.0.0.1:" + std::to_string(port) + " failed: " + why + "\n";
}

// A plain server that takes every connection and counts what arrives; it
// never sends. Stands behind a terminator where no byte may arrive.
class ByteSink {
 public:
  ByteSink() {
    fd_ = fakes::ListenLocal(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ByteSink() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  long Bytes() const { return bytes_; }

 private:
  void Run() {
    char buf[4096];
    while (!stop_) {
      int c = fakes::AcceptWithin(fd_, 50);
      if (c >= 0) conns_.push_back(c);
      for (int fd : conns_) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) bytes_ += n;
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> bytes_{0};
  std::vector<int> conns_;  // the run thread's alone
  std::thread thread_;
};

bool Skip() {
  if (!kt::HaveHaproxy()) return true;
  return false;
}

// The device behind a terminator: the plain balancer and relay of the test
// kit on free ports, haproxy with form on the balancer's fixed port and on a
// relay port the balancer names.
struct TlsDevice : kt::Device {
  kt::Terminator term;
  int relay_front = 0;

  bool StartTls(const kt::TlsForm& form) {
    relay_front = kt::FreePort();
    int balancer_port = kt::FreePort();
    return relay.Start() && balancer.StartRoutes(balancer_port, "127.0.0.1", relay_front) &&
           term.Start(form, {{kt::kApiPort, balancer_port}, {relay_front, relay.port()}}) &&
           camera.Start(HandOver());
  }
};

// ---- end to end ----

class ThroughTerminator : public testing::TestWithParam<const char*> {};

TEST_P(ThroughTerminator, RegisterKeepAlivesAndSession) {
  if (Skip()) GTEST_SKIP() << "haproxy is not installed (tools/deps/tls.txt)";
  TlsDevice d;
  ASSERT_TRUE(d.StartTls(Form(GetParam())));
  ASSERT_TRUE(d.Launch(2));
  ASSERT_TRUE(d.WaitRegistered(1, 1)) << d.proc.output.Text();
  ASSERT_TRUE(d.WaitRegistered(2, 1)) << d.proc.output.Text();

  // The balancer's request and the REGISTER messages arrive as plain korvo
  // sends them.
  std::vector<fakes::BalancerRequest> reqs = d.balancer.ParsedRequests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ("server", reqs.back().route) << reqs.back().raw;
  EXPECT_EQ(kt::kCloudId, reqs.back().id);
  for (const fakes::Registration& r : d.relay.History()) {
    EXPECT_EQ(0u, r.raw.find("REGISTER={\"cloudid\":\"FAULTRIG01/")) << r.raw;
    EXPECT_EQ("/ch" + r.cloudid.substr(r.cloudid.size() - 1), r.uri);
  }

  // Keep-alives through TLS, each answered. The device reads them as they
  // come and pauses 1 s after each answer: the backlog is answered before
  // the session starts (else it arrives with the start command).
  int conn = d.relay.CurrentConnection(kt::ChannelId(1));
  d.relay.SetKeepAlive(300);
  EXPECT_TRUE(kt::WaitUntil([&] { return d.relay.OkReplies(conn) >= 3; }, 15000));
  d.relay.SetKeepAlive(0);
  int oks = -1;
  for (long long quiet = kt::NowMs(); kt::NowMs() - quiet < 1500; usleep(100 * 1000))
    if (d.relay.OkReplies(conn) != oks) {
      oks = d.relay.OkReplies(conn);
      quiet = kt::NowMs();
    }
  EXPECT_TRUE(d.relay.WaitReceived(conn, "ok", 1000));

  // A session both ways, every byte in order, then the channel registers again.
  {
    rig::Session s;
    ASSERT_TRUE(rig::OpenSession(d, 1, &s)) << d.proc.output.Text();
    rig::Flow f = rig::Exchange(s, 4 << 20, 7);
    EXPECT_TRUE(f.intact) << f.error;
    EXPECT_EQ(uint64_t(4) << 20, f.to_camera);
    EXPECT_EQ(uint64_t(4) << 20, f.to_cloud);
  }
  EXPECT_TRUE(d.WaitRegistered(1, 2)) << d.proc.output.Text();
  // At least one full handshake (later ones may resume the session).
  EXPECT_GE(d.term.Handshakes(), 1);
  EXPECT_EQ(std::string::npos, d.proc.output.Text().find("TLS with"));
  EXPECT_TRUE(d.Alive());
}

INSTANTIATE_TEST_SUITE_P(TlsKeys, ThroughTerminator, testing::Values("ecdsa", "rsa"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

// ---- refused servers ----

enum Server {
  kTerminated,  // haproxy in form in front of the sink
  kPlainHttp,   // a plain HTTP server (the stand-in balancer)
  kCloses,      // a plain server that closes every connection at once
  kSilent,      // a plain server that takes the connection and never answers
};

struct RefusedCase {
  const char* name;
  bool at_balancer;  // the sick server is the balancer (else the relay)
  Server server;
  const char* key;
  const char* min_version;
  const char* max_version;
  const char* ciphers;
  const char* why;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, LineAndNothingBehind) {
  const RefusedCase& c = GetParam();
  if (Skip()) GTEST_SKIP() << "haproxy is not installed (tools/deps/tls.txt)";
  kt::Device d;
  ByteSink sink;
  kt::Terminator good, sick;
  int balancer_port = kt::FreePort();
  int relay_front = kt::FreePort();
  ASSERT_TRUE(d.relay.Start());
  ASSERT_TRUE(d.camera.Start(kt::Device::HandOver()));
  // The healthy side behind a good terminator; the sick one in its place.
  std::vector<kt::TlsRoute> healthy;
  if (!c.at_balancer) healthy.push_back({kt::kApiPort, balancer_port});
  ASSERT_TRUE(d.balancer.StartRoutes(c.at_balancer && c.server == kPlainHttp ? kt::kApiPort
                                                                            : balancer_port,
                                     "127.0.0.1", relay_front));
  int sick_port = c.at_balancer ? kt::kApiPort : relay_front;
  fakes::FakeRelay plain;
  if (c.server == kTerminated) {
    kt::TlsForm f = Form(c.key);
    f.min_version = c.min_version;
    f.max_version = c.max_version;
    f.ciphers = c.ciphers;
    ASSERT_TRUE(sick.Start(f, {{sick_port, sink.port()}})) << sick.Log();
  } else if (c.server == kCloses || c.server == kSilent) {
    plain.SetMode(c.server == kCloses ? fakes::RelayMode::kCloseAtOnce
                                      : fakes::RelayMode::kHoldSilent);
    ASSERT_TRUE(plain.Start(sick_port));
  }
  if (!healthy.empty()) {
    ASSERT_TRUE(good.Start(Form("ecdsa"), healthy)) << good.Log();
  }
  ASSERT_TRUE(d.Launch(1));

  std::string line = FailureLine(sick_port, c.why);
  ASSERT_TRUE(d.proc.output.WaitFor(line, 30000)) << d.proc.output.Text();
  // A second attempt fails the same way; the service goes on.
  EXPECT_TRUE(kt::WaitUntil([&] { return d.proc.output.Count(line) >= 2 ||
                                         !d.Alive(); }, 30000))
      << d.proc.output.Text();
  EXPECT_TRUE(d.Alive());
  // No byte reached the plain server behind the terminator, and no channel
  // registered anywhere.
  EXPECT_EQ(0, sink.Bytes());
  EXPECT_EQ(0, d.relay.Registrations());
  EXPECT_EQ(0, plain.Registrations());
  if (c.at_balancer && c.server == kTerminated) {
    EXPECT_TRUE(d.balancer.Requests().empty());
  }
  // The line names no key.
  std::string log = d.proc.output.Text();
  EXPECT_EQ(std::string::npos, log.find("BEGIN")) << log;
  EXPECT_EQ(std::string::npos, log.find("REGISTER")) << log;
}

// TLS 1.0 and 1.1 need OpenSSL's lowest security level to be offered at all;
// AES128-SHA is an RSA key exchange with CBC and SHA-1 (TLS 1.2).
INSTANTIATE_TEST_SUITE_P(
    TlsServers, Refused,
    testing::Values(
        RefusedCase{"RelayKeyNotPinned", false, kTerminated, "wrong", "TLSv1.2", "", "",
                    "server key not pinned"},
        RefusedCase{"BalancerKeyNotPinned", true, kTerminated, "wrong", "TLSv1.2", "", "",
                    "server key not pinned"},
        RefusedCase{"BalancerPlainHttp", true, kPlainHttp, "", "", "", "",
                    "not a TLS server"},
        RefusedCase{"RelayTls10And11Only", false, kTerminated, "rsa", "TLSv1.0", "TLSv1.1",
                    "DEFAULT:@SECLEVEL=0", "protocol version below TLS 1.2"},
        RefusedCase{"RelayWeakSuiteOnly", false, kTerminated, "rsa", "TLSv1.2", "TLSv1.2",
                    "AES128-SHA", "no acceptable cipher suite"},
        RefusedCase{"RelayClosesAtOnce", false, kCloses, "", "", "", "",
                    "connection closed during handshake"},
        RefusedCase{"RelaySilent", false, kSilent, "", "", "", "", "handshake timed out"}),
    [](const testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// ---- relay restart ----

// The relay server behind the terminator goes away for 5 s and comes back on
// its port; the terminator stays. Every channel registers again.
TEST(TlsRestart, EveryChannelComesBack) {
  if (Skip()) GTEST_SKIP() << "haproxy is not installed (tools/deps/tls.txt)";
  const int n = 8;
  TlsDevice d;
  ASSERT_TRUE(d.StartTls(Form("ecdsa")));
  ASSERT_TRUE(d.Launch(n));
  for (int k = 1; k <= n; ++k) ASSERT_TRUE(d.WaitRegistered(k, 1)) << d.proc.output.Text();
  long before = d.term.Handshakes();
  d.relay.Stop();
  usleep(5000 * 1000);
  ASSERT_TRUE(d.relay.Start(d.relay.port()));
  long long back = kt::NowMs();
  for (int k = 1; k <= n; ++k)
    EXPECT_TRUE(d.WaitRegistered(k, 2, 60000)) << "channel " << k << "\n" << d.proc.output.Text();
  printf("relay restart 5 s through TLS: %d channels back %.1f s after it came back, "
         "%ld handshakes meanwhile\n",
         n, kt::SecondsSince(back), d.term.Handshakes() - before);
  EXPECT_TRUE(d.Alive());
}

}  // namespace
