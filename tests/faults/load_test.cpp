// Many clients at once on the local HTTP port, while the channels relay: no
// request fails and the channels keep working; a client that connects and
// stays silent holds the one-at-a-time server no longer than its receive limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "defaults.h"
#include "rig.h"

namespace {

// One request on a new connection, read until the server closes it. True when
// a whole 200 answer arrived whose Content-Length matches its body.
bool GetStatus(int port, std::string* why) {
  int fd = kt::ConnectLoopback(port);
  if (fd < 0) {
    *why = "connect";
    return false;
  }
  bool sent = kt::SendAll(fd, "GET /status/json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string a = kt::RecvFor(fd, 1u << 20, 15000);
  close(fd);
  if (!sent) *why = "send";
  else if (a.compare(0, 15, "HTTP/1.1 200 OK") != 0) *why = "status line: " + a.substr(0, 40);
  else {
    size_t end = a.find("\r\n\r\n"), cl = a.find("Content-Length: ");
    if (end == std::string::npos || cl == std::string::npos) *why = "head";
    else if (strtoul(a.c_str() + cl + 16, nullptr, 10) != a.size() - end - 4) *why = "length";
    else return true;
  }
  return false;
}

struct Load {
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};
  std::string first;
  std::mutex mu;
};

// `clients` connections at a time, each a new connection per request, for ms.
void RunClients(int port, int clients, int ms, Load* load) {
  long long end = rig::NowMs() + ms;
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&] {
      while (rig::NowMs() < end) {
        std::string why;
        if (GetStatus(port, &why)) {
          ++load->ok;
        } else {
          ++load->failed;
          std::lock_guard<std::mutex> g(load->mu);
          if (load->first.empty()) load->first = why;
        }
      }
    });
  for (std::thread& t : ts) t.join();
}

class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_.StartCloud());
    port_ = kt::FreePort();
    ASSERT_TRUE(s_.Launch(2, {"-enable_http=1", "-enable_debug=0",
                              "-http_port=" + std::to_string(port_)}));
    ASSERT_TRUE(s_.WaitRegistered(1, 1));
    ASSERT_TRUE(s_.WaitRegistered(2, 1));
    std::string why;
    for (int i = 0; i < 100 && !GetStatus(port_, &why); ++i) usleep(100 * 1000);
    ASSERT_TRUE(GetStatus(port_, &why)) << why;
  }
  rig::Service s_;
  int port_ = 0;
};

// 64 clients for a bounded time while channel 1 relays session after session.
TEST_F(LoadTest, SixtyFourClientsAndRelaysTogether) {
  std::atomic<bool> stop{false};
  std::atomic<int> sessions{0}, broken{0};
  std::thread relay([&] {
    for (uint32_t r = 0; !stop; ++r) {
      rig::Session ss;
      if (!rig::OpenSession(s_, 1, &ss) || !rig::Exchange(ss, 64 * 1024, r).intact) ++broken;
      else ++sessions;
    }
  });
  Load load;
  RunClients(port_, 64, 8000, &load);
  stop = true;
  relay.join();
  printf("64 clients, 8 s: %ld answers, %ld failed; %d relay sessions alongside\n",
         (long)load.ok, (long)load.failed, (int)sessions);
  RecordProperty("answers", std::to_string(load.ok));
  EXPECT_EQ(load.failed, 0) << load.first;
  EXPECT_GT(load.ok, 100);
  EXPECT_EQ(broken, 0);
  EXPECT_GE(sessions, 2);
  EXPECT_TRUE(s_.Alive());
}

// A client that connects and sends nothing is let go after the receive limit;
// the next client is answered right after.
TEST_F(LoadTest, SilentClientIsBounded) {
  int silent = kt::ConnectLoopback(port_);
  ASSERT_GE(silent, 0);
  usleep(200 * 1000);
  long long t0 = rig::NowMs();
  std::string why;
  EXPECT_TRUE(GetStatus(port_, &why)) << why;
  long long waited = rig::NowMs() - t0;
  EXPECT_LT(waited, (KORVO_HTTP_CONN_TIMEOUT + 5) * 1000LL);
  // The silent client got the page (nothing held the marker) and was closed.
  EXPECT_TRUE(rig::WaitPeerEnd(silent, 2000));
  close(silent);
  RecordProperty("next_client_waited_ms", std::to_string(waited));
}

}  // namespace
