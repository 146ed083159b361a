// The cloud link's TLS layer against real peers on 127.0.0.1: OpenSSL's
// s_server with the committed test keys (tests/tls/keys), servers that speak
// no TLS, and the relay loop with a socket pair as the camera.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/tls_link.h"
#include "testkit/testkit.h"

namespace {

const std::string kKeys = KORVO_SOURCE_DIR "/tests/tls/keys/";

std::string Hex(const unsigned char* p, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

// The pins the builds for the tests trust (tests/tls/keys/pins).
std::string TestPins() {
  std::string s = kt::ReadFile(kKeys + "pins");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TlsPins Pins(const std::string& text) {
  TlsPins p;
  EXPECT_TRUE(ParsePins(text.c_str(), &p)) << text;
  return p;
}

TEST(ParsePins, ReadsTheBuildSettingsForm) {
  const std::string a(64, 'a'), b = "0123456789ABCDEFabcdef" + std::string(42, '0');
  struct Case {
    const char* name;
    std::string text;
    int count;  // -1: refused
  };
  const Case cases[] = {
      {"one, lower case", a, 1},
      {"two, mixed case", a + "," + b, 2},
      {"four", a + "," + a + "," + a + "," + a, 4},
      {"five", a + "," + a + "," + a + "," + a + "," + a, -1},
      {"empty", "", -1},
      {"63 digits", a.substr(1), -1},
      {"65 digits", a + "a", -1},
      {"not hex", "g" + a.substr(1), -1},
      {"trailing comma", a + ",", -1},
      {"leading comma", "," + a, -1},
      {"two commas", a + ",," + b, -1},
      {"blank after comma", a + ", " + b, -1},
  };
  for (const Case& c : cases) {
    TlsPins p;
    bool ok = ParsePins(c.text.c_str(), &p);
    EXPECT_EQ(ok, c.count >= 0) << c.name;
    if (ok) {
      EXPECT_EQ(p.count, c.count) << c.name;
    }
  }
  TlsPins p = Pins(a + "," + b);
  EXPECT_EQ(Hex(p.pin[0], kPinSize), a);
  EXPECT_EQ(Hex(p.pin[1], kPinSize), "0123456789abcdefabcdef" + std::string(42, '0'));
}

// The committed pins are those of the committed keys, as openssl computes a
// pin (the guide's command): the key files and the build setting agree.
TEST(ParsePins, TestPinsAreTheTestKeysPins) {
  std::vector<std::string> want;
  for (const char* key : {"ecdsa", "rsa"}) {
    kt::Proc p = kt::Spawn("/bin/sh", {"-c", "openssl x509 -in '" + kKeys + key +
                                                 ".crt' -pubkey -noout | openssl pkey -pubin "
                                                 "-outform DER"});
    ASSERT_EQ(kt::WaitExit(p, 20000), 0);
    std::string der = p.output.Text();
    unsigned char pin[kPinSize];
    PinOfKeyInfo((const unsigned char*)der.data(), der.size(), pin);
    want.push_back(Hex(pin, kPinSize));
  }
  EXPECT_EQ(TestPins(), want[0] + "," + want[1]);
}

// An OpenSSL server on 127.0.0.1, ready to accept once started.
struct OpenSslServer {
  kt::Proc proc;
  int port = 0;
};

OpenSslServer StartServer(const std::string& key, const std::vector<std::string>& extra) {
  OpenSslServer s;
  s.port = kt::FreePort();
  std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(s.port),
                                   "-cert", kKeys + key + ".crt", "-key", kKeys + key + ".key",
                                   "-quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  s.proc = kt::Spawn("/usr/bin/openssl", args);
  for (int i = 0; i < 500; ++i) {
    for (int port : kt::ListeningPorts(s.proc.pid))
      if (port == s.port) return s;
    if (kt::WaitExit(s.proc, 0) >= 0) break;
    usleep(20 * 1000);
  }
  ADD_FAILURE() << "openssl s_server did not start: " << s.proc.output.Text();
  return s;
}

TEST(TlsConnect, TakesOnlyAPinnedKeyOverTheFloor) {
  struct Case {
    const char* name;
    const char* key;
    std::vector<std::string> server;
    TlsFailure want;
  };
  const Case cases[] = {
      {"ECDSA P-256, pinned", "ecdsa", {}, kTlsOk},
      {"RSA 2048, pinned", "rsa", {}, kTlsOk},
      {"ChaCha20-Poly1305 only", "ecdsa", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       kTlsOk},
      {"AES-GCM only, TLS 1.2 only", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       kTlsOk},
      {"a key not pinned", "wrong", {}, kTlsNotPinned},
      {"TLS 1.1 at most", "ecdsa", {"-no_tls1_2", "-no_tls1_3", "-cipher", "ALL@SECLEVEL=0"},
       kTlsOldVersion},
      {"CBC suites only", "rsa", {"-tls1_2", "-cipher", "AES128-SHA:ECDHE-RSA-AES128-SHA"},
       kTlsNoSuite},
      {"TLS 1.3 only", "ecdsa", {"-tls1_3"}, kTlsOldVersion},
  };
  TlsPins pins = Pins(TestPins());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSslServer s = StartServer(c.key, c.server);
    int fd = kt::ConnectLoopback(s.port);
    ASSERT_GE(fd, 0);
    TlsResult r = {kTlsError, -1};
    TlsLink* t = TlsConnect(fd, &pins, 5, &r);
    EXPECT_EQ(r.failure, c.want) << "code " << r.code;
    EXPECT_EQ(t != nullptr, c.want == kTlsOk);
    if (t != nullptr) {
      EXPECT_EQ(TlsClose(&t), 0);
    }
    kt::Kill(s.proc);
  }
}

// Servers that speak no TLS: each accepts one connection and does what its
// case says; the handshake fails with the reason the device logs.
TEST(TlsConnect, NamesWhyAServerThatSpeaksNoTlsFailed) {
  struct Case {
    const char* name;
    std::string answer;  // sent after the client's first bytes
    bool close_at_once;
    TlsFailure want;
  };
  const Case cases[] = {
      {"an HTTP server", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false,
       kTlsNotTls},
      {"a server that closes at once", "", true, kTlsClosed},
      {"a silent server", "", false, kTlsTimedOut},
  };
  TlsPins pins = Pins(TestPins());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    int lis = kt::ListenLoopback(&port);
    ASSERT_GE(lis, 0);
    std::thread server([&] {
      int fd = kt::AcceptTimeout(lis, 10000);
      if (fd < 0) return;
      if (!c.close_at_once) {
        std::string hello = kt::RecvFor(fd, 5, 5000);
        if (!c.answer.empty()) kt::SendAll(fd, c.answer);
        kt::ReadUntilClose(fd, 5000);
      }
      close(fd);
    });
    int fd = kt::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    TlsResult r = {kTlsOk, 0};
    TlsLink* t = TlsConnect(fd, &pins, 1, &r);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(r.failure, c.want) << "code " << r.code;
    server.join();
    close(lis);
  }
}

TEST(TlsFailureText, IsTheLogsReason) {
  const std::pair<TlsResult, const char*> cases[] = {
      {{kTlsNotPinned, 0}, "server key not pinned"},
      {{kTlsNotTls, 0}, "not a TLS server"},
      {{kTlsOldVersion, 0}, "protocol version below TLS 1.2"},
      {{kTlsNoSuite, 0}, "no acceptable cipher suite"},
      {{kTlsTimedOut, 0}, "handshake timed out"},
      {{kTlsClosed, 0}, "connection closed during handshake"},
      {{kTlsError, 27}, "TLS error 27"},
  };
  for (const auto& c : cases) {
    char text[48];
    TlsFailureText(c.first, text, sizeof text);
    EXPECT_STREQ(text, c.second);
  }
}

// A link to s_server -rev, which sends back each line it receives reversed.
struct ReverseLink {
  OpenSslServer server;
  TlsLink* link = nullptr;
};

void Connect(ReverseLink* r) {
  r->server = StartServer("ecdsa", {"-rev"});
  int fd = kt::ConnectLoopback(r->server.port);
  ASSERT_GE(fd, 0);
  TlsPins pins = Pins(TestPins());
  TlsResult res;
  r->link = TlsConnect(fd, &pins, 5, &res);
  ASSERT_NE(r->link, nullptr) << res.failure << " " << res.code;
}

std::string Reversed(std::string line) {
  std::string r(line.rbegin() + 1, line.rend());  // without its line end
  return r + "\n";
}

// Reads from the link until want bytes arrived or a read ends.
std::string ReadLink(TlsLink* t, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    ssize_t n = TlsRecv(t, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

TEST(TlsLink, CarriesTheBytesBothWaysAndTimesOutASilentServer) {
  ReverseLink r;
  ASSERT_NO_FATAL_FAILURE(Connect(&r));
  TlsSetTimeouts(r.link, 2);
  const std::string line = "REGISTER={\"cloudid\":\"x/1\"}\n";
  ASSERT_EQ(TlsWriteAll(r.link, line.data(), line.size()), (ssize_t)line.size());
  EXPECT_EQ(ReadLink(r.link, line.size()), Reversed(line));
  // Nothing more comes: the read fails once its time limit passed.
  char buf[16];
  EXPECT_EQ(TlsRecv(r.link, buf, sizeof buf), -1);
  EXPECT_EQ(TlsClose(&r.link), 0);
  EXPECT_EQ(r.link, nullptr);
  kt::Kill(r.server.proc);
}

TEST(TlsLink, ReadsTheEndWhenTheServerGoes) {
  ReverseLink r;
  ASSERT_NO_FATAL_FAILURE(Connect(&r));
  TlsSetTimeouts(r.link, 10);
  kt::Kill(r.server.proc);
  char buf[16];
  EXPECT_EQ(TlsRecv(r.link, buf, sizeof buf), 0);
  TlsClose(&r.link);
}

// The relay: a socket pair stands for the camera, the reversing server for
// the cloud. Camera bytes reach the server and its answers the camera; the
// relay ends with whichever side ends or stays silent past its limit.
TEST(TlsRelay, MovesBothDirectionsUntilASideEnds) {
  enum Ending { kCameraCloses, kCameraSilent, kServerGoes };
  struct Case {
    const char* name;
    Ending ending;
    TlsRelayEnd want;
  };
  const Case cases[] = {
      {"the camera closes", kCameraCloses, kRelayCameraEnded},
      {"the camera stays silent", kCameraSilent, kRelayCameraEnded},
      {"the server goes", kServerGoes, kRelayCloudEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseLink r;
    ASSERT_NO_FATAL_FAILURE(Connect(&r));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    TlsRelayEnd end = kRelayCloudEnded;
    // Silence is judged after 1 s on the camera's side, 30 s on the cloud's.
    std::thread relay([&] { end = TlsRelay(r.link, pair[0], 1, 30); });
    // Many lines, more than a record and more than the socket buffers hold
    // at once, written while the answers are read.
    std::string sent, want;
    for (int i = 0; i < 3000; ++i) {
      std::string line = "line " + std::to_string(i) + std::string(100, 'a' + i % 26) + "\n";
      sent += line;
      want += Reversed(line);
    }
    std::thread writer([&] { kt::SendAll(pair[1], sent); });
    std::string got = kt::RecvFor(pair[1], want.size(), 20000);
    writer.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    if (c.ending == kCameraCloses) shutdown(pair[1], SHUT_WR);
    if (c.ending == kServerGoes) kt::Kill(r.server.proc);
    relay.join();
    EXPECT_EQ(end, c.want);
    TlsClose(&r.link);
    close(pair[0]);
    close(pair[1]);
    kt::Kill(r.server.proc);
  }
}

}  // namespace
