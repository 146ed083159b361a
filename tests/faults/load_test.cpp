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

// What is wrong with answer a, a whole 200 answer whose Content-Length
// matches its body; "" when nothing.
std::string FaultOf(const std::string& a) {
  if (a.compare(0, 15, "HTTP/1.1 200 OK") != 0) return "status line: " + a.substr(0, 40);
  size_t end = a.find("\r\n\r\n"), cl = a.find("Content-Length: ");
  if (end == std::string::npos || cl == std::string::npos) return "head";
  if (strtoul(a.c_str() + cl + 16, nullptr, 10) != a.size() - end - 4)
    return "length: " + std::to_string(a.size() - end - 4) + " bytes of body";
  return "";
}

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
  *why = sent ? FaultOf(a) : "send";
  return why->empty();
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
// kernel: the streams page of 64 channels (about 35 KB). Registered and
// answering. Its HTTP port, or -1.
int StartWithLargePage(kt::Device* s) {
  const int channels = 64;
  if (!kt::WriteFile("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 16384\n") || !s->StartCloud())
    return -1;
  int port = kt::FreePort();
  if (!s->Launch(channels, {"-enable_http=1", "-enable_debug=0", "-http_camera_mode=2",
                            "-http_port=" + std::to_string(port)}) ||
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

// Clients that ask for the page and never read it, each holding a place;
// closed when it ends.
struct SlowReaders {
  std::vector<int> fds;
  bool Open(int port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = AskForThePage(port, 4096);
      if (fd < 0) return false;
      fds.push_back(fd);
    }
    return true;
  }
  // How many the server has not closed or reset (yet).
  int StillOpen() const {
    int open = 0;
    for (int fd : fds) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 0 || (p.revents & (POLLERR | POLLHUP)) == 0) ++open;
    }
    return open;
  }
  ~SlowReaders() {
    for (int fd : fds) close(fd);
  }
};

// Readers of the page at their own pace, among 20 clients that never read
// theirs (more than the answers that once could go out at once): a reader
// that keeps taking its answer gets it whole and closed, however long the
// whole takes (the 2 KiB receive buffer: a client on a small socket; 1 KiB
// every 400 ms: about 14 s for the page, as over a poor link); one that takes
// nothing for longer than the connection's limit is reset. Readers run at
// once, each on its own thread.
TEST(LoadSlowReader, ReadersAtTheirOwnPace) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
  struct Case {
    const char* what;
    int rcvbuf;
    size_t chunk;     // bytes read at most at once
    int pause_ms;     // between two reads
    int stall_after;  // bytes after which it reads nothing for a while (0: never)
    bool whole;
  } kCases[] = {
      {"2 KiB receive buffer, reads as it comes", 2048, 4096, 0, 0, true},
      {"2 KiB receive buffer, reads as it comes (again)", 2048, 4096, 0, 0, true},
      {"1 KiB every 400 ms", 4096, 1024, 400, 0, true},
      {"takes 4 KiB, then nothing", 4096, 4096, 0, 4096, false},
  };
  kt::Device s;
  int port = StartWithLargePage(&s);
  ASSERT_GT(port, 0);
  SlowReaders slow;
  ASSERT_TRUE(slow.Open(port, 20));
  usleep(200 * 1000);
  const int n = (int)(sizeof kCases / sizeof kCases[0]);
  kt::Reply got[n];
  std::vector<std::thread> ts;
  for (int k = 0; k < n; ++k)
    ts.emplace_back([&, k] {
      const Case& c = kCases[k];
      int fd = AskForThePage(port, c.rcvbuf);
      if (fd < 0) return;
      long long t0 = kt::NowMs();
      bool stalled = false;
      while (kt::NowMs() - t0 < 60000) {
        char buf[4096];
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t r = recv(fd, buf, c.chunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          got[k].end = r == 0 ? kt::End::kEof : kt::End::kReset;
          break;
        }
        got[k].bytes.append(buf, (size_t)r);
        if (c.stall_after > 0 && !stalled && got[k].bytes.size() >= (size_t)c.stall_after) {
          stalled = true;
          usleep((KORVO_HTTP_STALL_TIMEOUT + 4) * 1000 * 1000);
          continue;
        }
        if (c.pause_ms > 0) usleep(c.pause_ms * 1000);
      }
      close(fd);
    });
  for (std::thread& t : ts) t.join();
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(kCases[k].what);
    if (kCases[k].whole) {
      EXPECT_EQ(FaultOf(got[k].bytes), "");
      EXPECT_EQ(got[k].end, kt::End::kEof);
      EXPECT_GT(got[k].bytes.size(), 30000u) << "the page is larger than the socket buffers";
    } else {
      EXPECT_NE(FaultOf(got[k].bytes), "");
      EXPECT_EQ(got[k].end, kt::End::kReset) << "a reader that takes nothing is dropped";
    }
  }
  std::string why;
  EXPECT_TRUE(GetStatus(port, &why)) << why;
  EXPECT_TRUE(s.Alive());
}

// Clients ask for a page larger than their socket buffers can hold and never
// read it, then an honest client asks for the status. It is answered whole
// while slow readers still hold places (none has reached its limit and been
// dropped yet), not after them: more slow readers than places (64) make room,
// the ones that made least progress going first.
TEST(LoadSlowReader, SlowReadersDoNotQueueAnHonestClient) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
  struct Case {
    const char* what;
    int readers;
  };
  const Case kCases[] = {{"64 slow readers", 64}, {"200 slow readers", 200}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::Device s;
    int port = StartWithLargePage(&s);
    ASSERT_GT(port, 0);
    SlowReaders slow;
    ASSERT_TRUE(slow.Open(port, c.readers));
    usleep(200 * 1000);  // every slow request is in and being answered
    std::string why;
    EXPECT_TRUE(GetStatus(port, &why)) << why;
    EXPECT_GT(slow.StillOpen(), 0) << "the honest client waited until slow readers were dropped";
    // Each slow reader is then dropped at its limit, or given up for another.
    for (int fd : slow.fds) EXPECT_TRUE(kt::ReadUntilClose(fd, 30000).Ended());
    EXPECT_TRUE(s.Alive());
  }
}

// An honest client that connects while every place is taken by slow readers
// and sends its request a moment later, while more slow readers come: its
// place is not given up while its request is on its way.
TEST(LoadSlowReader, ARequestOnItsWayKeepsItsPlace) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
  struct Case {
    int before, after;
  } kCases[] = {{63, 1}, {64, 64}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.before) + " slow readers before, " + std::to_string(c.after) +
                 " after");
    kt::Device s;
    int port = StartWithLargePage(&s);
    ASSERT_GT(port, 0);
    SlowReaders slow;
    ASSERT_TRUE(slow.Open(port, c.before));
    usleep(200 * 1000);
    int fd = kt::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(slow.Open(port, c.after));
    usleep(20 * 1000);
    ASSERT_TRUE(kt::SendAll(fd, "GET /status/json HTTP/1.1\r\n\r\n"));
    kt::Reply r = kt::ReadUntilClose(fd, 15000);
    close(fd);
    EXPECT_EQ(FaultOf(r.bytes), "");
    EXPECT_EQ(r.end, kt::End::kEof);
    EXPECT_TRUE(s.Alive());
  }
}

}  // namespace
