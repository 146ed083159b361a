#include "fakes/fake_camera.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fakes/fake_relay.h"
#include "fakes/sock.h"

namespace fakes {

uint64_t Fnv1a(const void* data, size_t len, uint64_t h) {
  const unsigned char* p = (const unsigned char*)data;
  for (size_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return h;
}

struct FakeCamera::Conn {
  std::mutex wmu;  // guards fd, users and closed_by_us
  std::condition_variable idle;
  int fd = -1;
  int users = 0;  // Send calls in progress; the fd is closed only at 0
  bool closed_by_us = false;
  // Guarded by FakeCamera::mu_:
  std::string kept;
  uint64_t count = 0;
  uint64_t digest = kFnvStart;
  long long peer_closed_at = 0;
  bool done = false;
};

bool FakeCamera::Start(const CameraOptions& o, int port) {
  if (listen_fd_ >= 0) return true;
  opts_ = o;
  int p = port;
  int fd = ListenLocal(&p);
  if (fd < 0) return false;
  if (o.rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
  listen_fd_ = fd;
  port_ = p;
  stop_ = false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void FakeCamera::Stop() {
  if (listen_fd_ < 0) return;
  stop_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock<std::mutex> lk(mu_);
  for (auto& c : conns_) {
    std::lock_guard<std::mutex> w(c->wmu);
    if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
  }
  cv_.wait(lk, [this] { return live_threads_ == 0; });
  for (int fd : handed_) close(fd);
  handed_.clear();
  lk.unlock();
  close(listen_fd_);
  listen_fd_ = -1;
}

void FakeCamera::SetOptions(const CameraOptions& o) {
  std::lock_guard<std::mutex> g(mu_);
  opts_ = o;
  if (listen_fd_ >= 0 && o.rcvbuf > 0)
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
}

void FakeCamera::AcceptLoop() {
  while (!stop_) {
    int fd = AcceptWithin(listen_fd_, 50);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    std::unique_lock<std::mutex> lk(mu_);
    CameraOptions o = opts_;
    conns_.push_back(c);
    if (o.mode == CameraMode::kHandOver) {
      c->fd = -1;
      c->done = true;
      handed_.push_back(fd);
      cv_.notify_all();
      continue;
    }
    if (o.mode == CameraMode::kCloseAtOnce) {
      close(fd);
      c->fd = -1;
      c->done = true;
      cv_.notify_all();
      continue;
    }
    ++live_threads_;
    cv_.notify_all();
    lk.unlock();
    std::thread([this, c, o] {
      ReadLoop(c, o);
      std::lock_guard<std::mutex> g(mu_);
      --live_threads_;
      cv_.notify_all();
    }).detach();
  }
}

void FakeCamera::ReadLoop(std::shared_ptr<Conn> c, CameraOptions o) {
  size_t chunk = o.read_chunk > 0 ? o.read_chunk : 65536;
  std::string buf(chunk, '\0');
  bool first = true;
  bool peer_closed = false;
  while (!stop_) {
    struct pollfd pfd = {c->fd, POLLIN, 0};
    int r = poll(&pfd, 1, 50);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) break;
    ssize_t n = recv(c->fd, &buf[0], chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      peer_closed = true;
      break;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      size_t keep = o.keep_bytes > c->kept.size() ? o.keep_bytes - c->kept.size() : 0;
      c->kept.append(buf.data(), (size_t)n < keep ? (size_t)n : keep);
      c->count += (uint64_t)n;
      c->digest = Fnv1a(buf.data(), (size_t)n, c->digest);
      cv_.notify_all();
    }
    std::string out;
    if (first) out = o.reply;
    first = false;
    if (o.mode == CameraMode::kEcho) out.append(buf.data(), (size_t)n);
    if (!out.empty()) {
      std::lock_guard<std::mutex> w(c->wmu);
      if (c->fd >= 0) SendEverything(c->fd, out);
    }
    if (o.read_delay_ms > 0) usleep((useconds_t)o.read_delay_ms * 1000);
  }
  std::unique_lock<std::mutex> w(c->wmu);
  shutdown(c->fd, SHUT_RDWR);  // ends a Send that still waits on the peer
  c->idle.wait(w, [&] { return c->users == 0; });
  bool by_us = c->closed_by_us;
  close(c->fd);
  c->fd = -1;
  w.unlock();
  std::lock_guard<std::mutex> g(mu_);
  if (peer_closed && !by_us) c->peer_closed_at = MonoMs();
  c->done = true;
  cv_.notify_all();
}

std::shared_ptr<FakeCamera::Conn> FakeCamera::Get(int conn) const {
  if (conn < 0 || conn >= (int)conns_.size()) return nullptr;
  return conns_[(size_t)conn];
}

int FakeCamera::Connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return (int)conns_.size();
}

bool FakeCamera::WaitConnections(int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                      [&] { return (int)conns_.size() >= n; });
}

std::string FakeCamera::Received(int conn) const {
  std::lock_guard<std::mutex> g(mu_);
  auto c = Get(conn);
  return c ? c->kept : std::string();
}

uint64_t FakeCamera::ReceivedCount(int conn) const {
  std::lock_guard<std::mutex> g(mu_);
  auto c = Get(conn);
  return c ? c->count : 0;
}

uint64_t FakeCamera::ReceivedDigest(int conn) const {
  std::lock_guard<std::mutex> g(mu_);
  auto c = Get(conn);
  return c ? c->digest : kFnvStart;
}

bool FakeCamera::WaitReceived(int conn, uint64_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    auto c = Get(conn);
    return c && (c->count >= n || c->done);
  });
  auto c = Get(conn);
  return c && c->count >= n;
}

bool FakeCamera::PeerClosed(int conn) const { return PeerClosedAt(conn) != 0; }

long long FakeCamera::PeerClosedAt(int conn) const {
  std::lock_guard<std::mutex> g(mu_);
  auto c = Get(conn);
  return c ? c->peer_closed_at : 0;
}

bool FakeCamera::WaitPeerClosed(int conn, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    auto c = Get(conn);
    return c && c->peer_closed_at != 0;
  });
}

bool FakeCamera::Send(int conn, const std::string& bytes) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> g(mu_);
    c = Get(conn);
  }
  if (!c) return false;
  // Not under wmu: a large send may block while the reader must go on; the
  // reader closes the socket only when no Send uses it.
  int fd;
  {
    std::lock_guard<std::mutex> w(c->wmu);
    fd = c->fd;
    if (fd < 0) return false;
    ++c->users;
  }
  bool ok = SendEverything(fd, bytes);
  std::lock_guard<std::mutex> w(c->wmu);
  if (--c->users == 0) c->idle.notify_all();
  return ok;
}

void FakeCamera::Close(int conn) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> g(mu_);
    c = Get(conn);
  }
  if (!c) return;
  std::lock_guard<std::mutex> w(c->wmu);
  if (c->fd < 0) return;
  c->closed_by_us = true;
  shutdown(c->fd, SHUT_RDWR);
}

int FakeCamera::TakeConnection(int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !handed_.empty(); }))
    return -1;
  int fd = handed_.front();
  handed_.pop_front();
  return fd;
}

}  // namespace fakes
