#include "pump.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fakes/sock.h"
#include "procstat.h"

namespace bench {

static const size_t kBuf = 1 << 20;

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SendFully(int fd, const void* buf, size_t len) {
  const char* p = (const char*)buf;
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

bool RecvFully(int fd, void* buf, size_t len) {
  char* p = (char*)buf;
  while (len > 0) {
    ssize_t n = recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

void CloseLinks(std::vector<Link>* links) {
  for (Link& l : *links) {
    if (l.cloud >= 0) close(l.cloud);
    if (l.camera >= 0) close(l.camera);
  }
  links->clear();
}

namespace {

// Releases every pump thread at the same moment.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> g(mu);
      open = true;
    }
    cv.notify_all();
  }
};

void SendBytes(int fd, uint64_t total, Gate* gate) {
  std::unique_ptr<char[]> buf(new char[kBuf]);
  memset(buf.get(), 'k', kBuf);
  gate->Wait();
  uint64_t left = total;
  while (left > 0) {
    size_t want = left < kBuf ? (size_t)left : kBuf;
    ssize_t n = send(fd, buf.get(), want, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= (uint64_t)n;
  }
  shutdown(fd, SHUT_WR);
}

void RecvBytes(int fd, uint64_t total, Gate* gate, uint64_t* got, double* done_at) {
  std::unique_ptr<char[]> buf(new char[kBuf]);
  gate->Wait();
  uint64_t have = 0;
  while (have < total) {
    ssize_t n = recv(fd, buf.get(), kBuf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += (uint64_t)n;
  }
  *done_at = NowSec();
  *got = have;
}

}  // namespace

PumpResult Pump(const std::vector<Link>& links, uint64_t bytes_each, Dir dir,
                const std::function<void(const std::atomic<bool>* stop)>& during) {
  Gate gate;
  size_t n = links.size();
  std::vector<uint64_t> got(n, 0);
  std::vector<double> done(n, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; i++) {
    int from = dir == Dir::kUp ? links[i].camera : links[i].cloud;
    int to = dir == Dir::kUp ? links[i].cloud : links[i].camera;
    fakes::SetTimeoutsMs(from, 30000);
    fakes::SetTimeoutsMs(to, 30000);
    threads.emplace_back(SendBytes, from, bytes_each, &gate);
    threads.emplace_back(RecvBytes, to, bytes_each, &gate, &got[i], &done[i]);
  }
  SleepMs(50);  // let every thread reach the gate
  std::atomic<bool> stop{false};
  std::thread watcher;
  if (during) watcher = std::thread([&] { during(&stop); });
  double t0 = NowSec();
  gate.Open();
  for (std::thread& t : threads) t.join();
  stop = true;
  if (watcher.joinable()) watcher.join();
  PumpResult r;
  r.ok = true;
  double end = t0;
  for (size_t i = 0; i < n; i++) {
    r.bytes += got[i];
    if (got[i] != bytes_each) r.ok = false;
    end = std::max(end, done[i]);
  }
  r.seconds = end - t0;
  return r;
}

std::vector<double> RoundTrips(const Link& link, int count, int size, int warmup) {
  SetNoDelay(link.cloud);
  SetNoDelay(link.camera);
  fakes::SetTimeoutsMs(link.cloud, 10000);
  fakes::SetTimeoutsMs(link.camera, 10000);
  int total = count + warmup;
  std::thread echo([&] {
    std::vector<char> buf((size_t)size);
    for (int i = 0; i < total; i++) {
      if (!RecvFully(link.camera, buf.data(), buf.size())) return;
      if (!SendFully(link.camera, buf.data(), buf.size())) return;
    }
  });
  std::vector<double> out;
  std::vector<char> msg((size_t)size), back((size_t)size);
  bool ok = true;
  for (int i = 0; i < total && ok; i++) {
    for (int j = 0; j < size; j++) msg[(size_t)j] = (char)('a' + (i + j) % 26);
    double t0 = NowSec();
    ok = SendFully(link.cloud, msg.data(), msg.size()) &&
         RecvFully(link.cloud, back.data(), back.size()) && back == msg;
    if (ok && i >= warmup) out.push_back((NowSec() - t0) * 1e6);
  }
  if (!ok) {
    // Unblock the echo thread before joining it.
    shutdown(link.camera, SHUT_RDWR);
    out.clear();
  }
  echo.join();
  return out;
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t idx = (size_t)(p * (double)(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace bench
