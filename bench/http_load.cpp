// The local HTTP port under abuse, and what an honest client waits meanwhile:
// floods of silent connections opened at fixed rates, and slow readers of a
// large page. Prints the honest request's times; no pass or fail. Run it
// through bench/http-load.sh (network namespaces of its own: the fixed
// balancer port, the lock file, send-buffer settings).
// Usage: korvo_http_bench KORVO_BINARY [seconds per flood; 0: no floods]
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_balancer.h"
#include "testkit/spawn.h"

namespace {

const int kHttpPort = 8282;

long long NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int Connect(int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(kHttpPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GET on a new connection (with a receive buffer of rcvbuf bytes, 0: the
// default), read as it comes to its end: milliseconds it took from the
// connect, or -1 when no whole 200 answer (its Content-Length all there,
// then the end) came within 120 s, or the connection was reset.
double Fetch(const char* request, int rcvbuf) {
  long long t0 = NowUs();
  int fd = Connect(rcvbuf);
  if (fd < 0) return -1;
  if (send(fd, request, strlen(request), MSG_NOSIGNAL) != (ssize_t)strlen(request)) {
    close(fd);
    return -1;
  }
  std::string got;
  char buf[65536];
  bool ended = false;
  while (NowUs() - t0 < 120LL * 1000000) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = n == 0;  // else reset
      break;
    }
    got.append(buf, (size_t)n);
  }
  close(fd);
  size_t head = got.find("\r\n\r\n"), cl = got.find("Content-Length: ");
  if (!ended || got.compare(0, 15, "HTTP/1.1 200 OK") != 0 || head == std::string::npos ||
      cl == std::string::npos || strtoul(got.c_str() + cl + 16, nullptr, 10) != got.size() - head - 4)
    return -1;
  return (double)(NowUs() - t0) / 1000.0;
}

double Honest(const char* request) { return Fetch(request, 0); }

struct Figures {
  std::vector<double> ms;
  int failed = 0;
  void Add(double v) {
    if (v < 0) ++failed;
    else ms.push_back(v);
  }
  double Rank(double q) {  // the q-quantile (nearest rank)
    size_t k = (size_t)(q * (double)ms.size() + 0.999999);
    return ms[k > 0 ? k - 1 : 0];
  }
  std::string Text() {
    if (ms.empty()) return "no answer";
    std::sort(ms.begin(), ms.end());
    char b[200];
    snprintf(b, sizeof b, "p50 %.1f ms, p99 %.1f ms, worst %.1f ms over %zu (%d failed)",
             Rank(0.5), Rank(0.99), ms.back(), ms.size() + (size_t)failed, failed);
    return b;
  }
};

// Silent connections opened at rate a second for seconds, while an honest
// GET /status/json is timed every second. The flood's connections stay open
// (silent) until the server drops them; they are closed at the end.
void Flood(int rate, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, refused{0};
  std::vector<int> held;
  std::thread flood([&] {
    long long t0 = NowUs();
    for (long long k = 0; !stop; ++k) {
      long long due = t0 + k * 1000000LL / rate;
      long long now = NowUs();
      if (due > now) usleep((useconds_t)(due - now));
      int fd = Connect(0);
      if (fd < 0) {
        ++refused;
        continue;
      }
      ++opened;
      held.push_back(fd);
    }
  });
  usleep(2000 * 1000);  // the flood under way
  Figures f;
  for (int i = 0; i < seconds; ++i) {
    f.Add(Honest("GET /status/json HTTP/1.1\r\n\r\n"));
    usleep(1000 * 1000);
  }
  stop = true;
  flood.join();
  for (int fd : held) close(fd);
  printf("flood of %d silent connections a second (%d opened, %d refused): honest "
         "GET /status/json %s\n",
         rate, opened.load(), refused.load(), f.Text().c_str());
  fflush(stdout);
  usleep(4000 * 1000);  // the server drains what is left
}

// Rounds in which readers clients ask for the page at once and never read
// it; 100 ms later, 20 honest GET /status/json 20 ms apart are timed. All the
// while, a client with a 2 KiB receive buffer fetches the page again and
// again, reading as it comes (an ordinary reader on a small socket): each
// fetch must arrive whole, never reset.
void SlowReaders(int readers, int rounds) {
  std::atomic<bool> stop{false};
  Figures ordinary;
  std::thread reader([&] {
    while (!stop) ordinary.Add(Fetch("GET / HTTP/1.1\r\n\r\n", 2048));
  });
  Figures f;
  for (int r = 0; r < rounds; ++r) {
    std::vector<int> slow;
    for (int i = 0; i < readers; ++i) {
      int fd = Connect(4096);
      if (fd < 0) continue;
      send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
      slow.push_back(fd);
    }
    usleep(100 * 1000);
    for (int k = 0; k < 20; ++k) {
      f.Add(Honest("GET /status/json HTTP/1.1\r\n\r\n"));
      usleep(20 * 1000);
    }
    for (int fd : slow) close(fd);  // the rest fail at their next send
    usleep(300 * 1000);
  }
  stop = true;
  reader.join();
  printf("%4d slow readers (4 KiB receive buffers), %d rounds: honest GET /status/json %s\n",
         readers, rounds, f.Text().c_str());
  printf("     2 KiB-buffer reader of the page meanwhile: %s\n", ordinary.Text().c_str());
  fflush(stdout);
}

// The page's size, read by a client that keeps up.
size_t PageSize() {
  size_t page = 0;
  int fd = Connect(0);
  if (fd >= 0) {
    send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) page += (size_t)n;
    close(fd);
  }
  return page;
}

bool SetSendBuffers(const char* values) {
  int fd = open("/proc/sys/net/ipv4/tcp_wmem", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, values, strlen(values)) == (ssize_t)strlen(values);
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s KORVO_BINARY [seconds per flood]\n", argv[0]);
    return 2;
  }
  int seconds = argc > 2 ? atoi(argv[2]) : 20;
  signal(SIGPIPE, SIG_IGN);
  // 1000 slow readers and the rest: descriptors up to the hard limit.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < 1200)
    fprintf(stderr, "note: too few descriptors for 1000 slow readers\n");
  // The balancer names a relay server that is not there: the channels retry,
  // the table (and so the page) is all there.
  fakes::FakeBalancer balancer;
  // The balancer port compiled into the service (the build's KORVO_API_PORT).
  if (!balancer.Start(KORVO_BENCH_API_PORT, fakes::BalancerServerReply("127.0.0.1", 9))) {
    fprintf(stderr, "balancer port %d is taken\n", KORVO_BENCH_API_PORT);
    return 1;
  }
  std::string streams = "-streams=";
  for (int k = 1; k <= 64; ++k)
    streams += (k > 1 ? "," : "") + std::string("rtsp://admin:pass@127.0.0.1:554/ch") +
               std::to_string(k) + "/main";
  // Its output is not read: to /dev/null, as the descriptors it is handed.
  kt::ExecSetup how;
  how.log = "/dev/null";
  how.sigpipe_ignored = true;
  // The streams page (camera mode 2): the larger of the two.
  kt::Proc korvo = kt::Spawn(argv[1],
                             {"-sleep=0", "-mac_string=BENCHHTTP01", "-enable_debug=0",
                              "-http_camera_mode=2", "-config_dir=/tmp", streams},
                             "", {}, &how);
  if (korvo.pid < 0) {
    fprintf(stderr, "cannot start %s\n", argv[1]);
    return 1;
  }
  for (int i = 0; i < 100 && Honest("GET /status/json\r\n\r\n") < 0; ++i) usleep(200 * 1000);
  printf("korvo %s, 64 channels, the streams page (%zu bytes of answer)\n", argv[1], PageSize());
  if (seconds > 0) {
    Flood(150, seconds);
    Flood(300, seconds);
  }
  const int kReaders[] = {64, 200, 1000};
  printf("default send buffers:\n");
  for (int readers : kReaders) SlowReaders(readers, 10);
  // As on a small board: the page fits no send buffer.
  if (SetSendBuffers("4096 16384 16384\n")) {
    printf("16 KiB send buffers:\n");
    for (int readers : kReaders) SlowReaders(readers, 10);
  }
  kt::Kill(korvo);
  return 0;
}
