// Many clients at once on the local HTTP port, while the channels relay: no
// request fails and the channels keep working; a client that connects and
// stays silent holds the one-at-a-time server no longer than its receive limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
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
  long long end = kt::NowMs() + ms;
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&] {
      while (kt::NowMs() < end) {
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
  kt::Device s_;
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
// the next client is answered meanwhile.
TEST_F(LoadTest, SilentClientIsBounded) {
  int silent = kt::ConnectLoopback(port_);
  ASSERT_GE(silent, 0);
  usleep(200 * 1000);
  long long t0 = kt::NowMs();
  std::string why;
  EXPECT_TRUE(GetStatus(port_, &why)) << why;
  long long waited = kt::NowMs() - t0;
  EXPECT_LT(waited, (KORVO_HTTP_CONN_TIMEOUT + 5) * 1000LL);
  // The silent client got the page (nothing held the marker) and was closed.
  EXPECT_TRUE(kt::ReadUntilClose(silent, (KORVO_HTTP_CONN_TIMEOUT + 2) * 1000).Ended());
  close(silent);
  RecordProperty("next_client_waited_ms", std::to_string(waited));
}


// Connections that stay silent do not hold the server: an honest request is
// answered while all of them are open (goal: within 1 s with 60 open). Past
// the 64 the server waits on, the oldest silent ones make room.
TEST_F(LoadTest, SilentConnectionsHoldNoOne) {
  for (int count : {60, 100}) {
    std::vector<int> silent;
    for (int i = 0; i < count; ++i) {
      int fd = kt::ConnectLoopback(port_);
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
    usleep(200 * 1000);
    long long worst = 0;
    for (int round = 0; round < 3; ++round) {
      long long t0 = kt::NowMs();
      std::string why;
      EXPECT_TRUE(GetStatus(port_, &why)) << count << ": " << why;
      long long took = kt::NowMs() - t0;
      if (took > worst) worst = took;
    }
    printf("honest GET /status/json with %d silent connections open: worst of 3 %lld ms\n",
           count, worst);
    RecordProperty("answered_within_ms_" + std::to_string(count), std::to_string(worst));
    EXPECT_LT(worst, 5000) << count << " silent connections held the server";
    for (int fd : silent) close(fd);
    usleep(500 * 1000);
  }
}

// True when this process runs in a network namespace of its own (the binary
// tests' launcher, isolated.sh, says so), so its settings touch nobody else.
bool OwnNetworkNamespace() {
  const char* v = getenv("KORVO_TEST_NETNS");
  return v != nullptr && strcmp(v, "own") == 0;
}

// The service with send buffers of at most 16 KiB in this namespace, as on a
// small board, and a page larger than that, so the page cannot all sit in the
// kernel: by default one channel and a page of about 128 KiB (each '&' of the
// logo text is written as "&amp;"); or many channels on the streams page.
// Registered and answering. Its HTTP port, or -1.
int StartWithLargePage(kt::Device* s, int channels = 1, int amps = 30000) {
  if (!kt::WriteFile("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 16384\n") || !s->StartCloud())
    return -1;
  int port = kt::FreePort();
  if (!s->Launch(channels, {"-enable_http=1", "-enable_debug=0", "-http_camera_mode=2",
                            "-http_port=" + std::to_string(port),
                            "-http_logo_text=" + std::string(amps, '&')}) ||
      !s->WaitRegistered(channels, 1))
    return -1;
  std::string why;
  for (int i = 0; i < 100 && !GetStatus(port, &why); ++i) usleep(100 * 1000);
  return port;
}

// A client with a receive buffer of rcvbuf bytes that has asked for the page
// and reads nothing yet. Its descriptor, or -1.
int AskForThePage(int port, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0 ||
      connect(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
      !kt::SendAll(fd, "GET / HTTP/1.1\r\n\r\n")) {
    close(fd);
    return -1;
  }
  return fd;
}

// A reader that takes 4 KiB a second of a 128 KiB page. With a camera's small
// socket buffers the page cannot all sit in the kernel, so the server is in
// its write loop while the reader dawdles. A time limit per send call would
// let each call make a little progress and hold the one-at-a-time server for
// about half a minute (status answered after 26 s was seen); one deadline for
// the whole answer drops the reader and frees the server after 3 s.
TEST(LoadSlowReader, WholeAnswerHasOneDeadline) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
  kt::Device s;
  int port = StartWithLargePage(&s);
  ASSERT_GT(port, 0);
  int fd = AskForThePage(port, 8192);
  ASSERT_GE(fd, 0);
  long long t0 = kt::NowMs();
  // An honest client one second in: served once the slow one is dropped.
  long long status_ms = -1;
  std::thread honest([&] {
    usleep(1000 * 1000);
    long long t = kt::NowMs();
    std::string w;
    if (GetStatus(port, &w)) status_ms = kt::NowMs() - t;
  });
  size_t got = 0;
  long long ended = -1;
  while (kt::NowMs() - t0 < 60000) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ended = kt::NowMs() - t0;
      break;
    }
    if (n > 0) got += (size_t)n;
    usleep(1000 * 1000);
  }
  close(fd);
  honest.join();
  printf("slow reader: dropped after %lld ms, having read %zu bytes; status answered after %lld ms\n",
         ended, got, status_ms);
  ASSERT_GE(ended, 0) << "still served after 60 s";
  EXPECT_LT(got, 120000u) << "the whole page went out to a reader too slow for it";
  ASSERT_GE(status_ms, 0) << "the honest request failed";
  // The deadline is 3 s; the honest client must not wait for the slow one.
  EXPECT_LT(status_ms, 10000);
}

}  // namespace

namespace {

// Clients ask for a page larger than their socket buffers can hold and never
// read it, then an honest client asks for the status. Each answer goes out as
// its own connection takes it: the honest one is answered whole while every
// slow reader is still held (none has reached its deadline and been dropped
// yet), not after them one by one. With more slow readers than answers may go
// out at once (16), the status answer, which its connection takes whole, goes
// out all the same, ahead of the slow requests that wait for a place.
TEST(LoadSlowReader, SlowReadersDoNotQueueAnHonestClient) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
  struct Case {
    const char* what;
    int channels, amps, readers;
  };
  const Case kCases[] = {
      {"10 readers of a 128 KiB page", 1, 30000, 10},
      {"64 readers of the 64-channel streams page", 64, 0, 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::Device s;
    int port = StartWithLargePage(&s, c.channels, c.amps);
    ASSERT_GT(port, 0);
    std::vector<int> slow;
    for (int i = 0; i < c.readers; ++i) {
      int fd = AskForThePage(port, 4096);
      ASSERT_GE(fd, 0);
      slow.push_back(fd);
    }
    usleep(200 * 1000);  // every slow request is in and being answered
    std::string why;
    EXPECT_TRUE(GetStatus(port, &why)) << why;
    int dropped = 0;
    for (int fd : slow) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) ++dropped;
    }
    EXPECT_EQ(dropped, 0) << "the honest client waited until slow readers were dropped";
    // Each slow reader is then answered in turn and dropped at its own
    // deadline, having not taken its whole answer, or has it all.
    for (int fd : slow) {
      EXPECT_TRUE(kt::ReadUntilClose(fd, 30000).Ended());
      close(fd);
    }
    EXPECT_TRUE(s.Alive());
  }
}

}  // namespace
