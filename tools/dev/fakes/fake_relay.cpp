#include "fakes/fake_relay.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "fakes/sock.h"

namespace fakes {

const char kKeepAlivePacket[] = "\r\n\r\n";
const char kKeepAliveReply[] = "ok";
const char kSickStartCommand[] = "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";

namespace {

const size_t kMaxRegister = 64 * 1024;   // a REGISTER message never gets near this
const size_t kMaxReceived = 1024 * 1024; // what is kept of a connection's later bytes
const size_t kKeptEnded = 256;  // ended connections kept for what they sent

// Reads "<key>":"<value>" at pos, where the value runs to the text that
// follows it (next); moves pos past the value.
bool TakeField(const std::string& m, size_t* pos, const std::string& key,
               const std::string& next, std::string* value) {
  std::string head = "\"" + key + "\":\"";
  if (m.compare(*pos, head.size(), head) != 0) return false;
  size_t start = *pos + head.size();
  size_t end = m.find(next, start);
  if (end == std::string::npos) return false;
  *value = m.substr(start, end - start);
  *pos = end + 2;  // past the closing quote and the ',' or '}'
  return true;
}

int CountOk(const std::string& s) {
  const std::string ok = kKeepAliveReply;
  int n = 0;
  for (size_t p = s.find(ok); p != std::string::npos; p = s.find(ok, p + ok.size())) ++n;
  return n;
}

// 1 readable, 0 nothing within ms, -1 error.
int WaitReadable(int fd, int ms) {
  struct pollfd pfd = {fd, POLLIN, 0};
  int r = poll(&pfd, 1, ms);
  if (r < 0 && errno == EINTR) return 0;
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

bool ParseRegister(const std::string& msg, Registration* out) {
  const std::string prefix = "REGISTER={";
  if (msg.compare(0, prefix.size(), prefix) != 0) return false;
  Registration r;
  size_t pos = prefix.size();
  if (!TakeField(msg, &pos, "cloudid", "\",\"login\":\"", &r.cloudid) ||
      !TakeField(msg, &pos, "login", "\",\"password\":\"", &r.login) ||
      !TakeField(msg, &pos, "password", "\",\"uri\":\"", &r.password) ||
      !TakeField(msg, &pos, "uri", "\",\"model\":\"", &r.uri) ||
      !TakeField(msg, &pos, "model", "\",\"vendor\":\"", &r.model) ||
      !TakeField(msg, &pos, "vendor", "\",\"devkey\":\"", &r.vendor))
    return false;
  // The last value runs to the closing "} that ends the message.
  const std::string head = "\"devkey\":\"";
  if (msg.compare(pos, head.size(), head) != 0) return false;
  if (msg.size() < pos + head.size() + 2 || msg.compare(msg.size() - 2, 2, "\"}") != 0)
    return false;
  r.devkey = msg.substr(pos + head.size(), msg.size() - 2 - pos - head.size());
  r.raw = msg;
  if (out) *out = r;
  return true;
}

struct FakeRelay::Conn {
  int id = -1;
  bool silent = false;           // kHoldSilent: never read
  RelayMode mode = RelayMode::kRegister;  // the server's mode when accepted
  std::mutex wmu;                // guards fd against a concurrent close
  int fd = -1;
  std::atomic<bool> detach{false};
  // Guarded by FakeRelay::mu_:
  std::string cloudid;
  std::string received;
  int oks = 0;
  bool closed = false;
  bool reader_done = false;
};

void FakeRelay::Spawn(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++live_threads_;
  }
  std::thread([this, body] {
    body();
    ThreadDone();
  }).detach();
}

void FakeRelay::ThreadDone() {
  std::lock_guard<std::mutex> g(mu_);
  --live_threads_;
  cv_.notify_all();
}

FakeRelay::~FakeRelay() {
  Stop();
  if (reserve_fd_ >= 0) close(reserve_fd_);
}

bool FakeRelay::Start(int port) {
  if (listen_fd_ >= 0) return true;
  if (reserve_fd_ >= 0 && port > 0 && port != port_) {
    close(reserve_fd_);
    reserve_fd_ = -1;
  }
  int p = reserve_fd_ >= 0 ? port_ : port;
  if (reserve_fd_ < 0) {
    reserve_fd_ = ReserveLocal(&p);
    if (reserve_fd_ < 0) return false;
  }
  int fd = ListenLocal(&p);
  if (fd < 0) return false;
  listen_fd_ = fd;
  port_ = p;
  stop_ = false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  keepalive_thread_ = std::thread([this] { KeepAliveLoop(); });
  return true;
}

void FakeRelay::Stop() {
  if (listen_fd_ < 0) return;
  stop_ = true;
  cv_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (keepalive_thread_.joinable()) keepalive_thread_.join();
  std::unique_lock<std::mutex> lk(mu_);
  for (int fd : session_fds_) shutdown(fd, SHUT_RDWR);
  cv_.wait(lk, [this] { return live_threads_ == 0; });
  registered_.clear();
  lk.unlock();
  close(listen_fd_);
  listen_fd_ = -1;
}

void FakeRelay::SetMode(RelayMode m) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = m;
}

RelayMode FakeRelay::Mode() const {
  std::lock_guard<std::mutex> g(mu_);
  return mode_;
}

void FakeRelay::SetKeepAlive(int interval_ms, const std::string& packet) {
  std::lock_guard<std::mutex> g(mu_);
  keepalive_ms_ = interval_ms;
  keepalive_packet_ = packet;
  cv_.notify_all();
}

// The cloudid of a REGISTER message already waiting on fd, looked at without
// taking it; "" when none is there whole.
static std::string PeekChannel(int fd) {
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  Registration r;
  if (n <= 0 || !ParseRegister(std::string(buf, (size_t)n), &r)) return "";
  return r.cloudid;
}

void FakeRelay::AcceptLoop() {
  while (!stop_) {
    int fd = AcceptWithin(listen_fd_, 50);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    RelayMode mode;
    {
      std::lock_guard<std::mutex> g(mu_);
      mode = mode_;
      c->id = next_id_++;
      accept_times_.push_back(MonoMs());
      conn_channel_.push_back(mode == RelayMode::kCloseAtOnce ? PeekChannel(fd) : "");
      conns_[c->id] = c;
      if (mode == RelayMode::kCloseAtOnce) {
        c->closed = true;
        c->reader_done = true;
        Ended(c);
      }
      cv_.notify_all();
    }
    if (mode == RelayMode::kCloseAtOnce) {
      close(fd);
      c->fd = -1;
      continue;
    }
    c->silent = mode == RelayMode::kHoldSilent;
    c->mode = mode;
    Spawn([this, c] { ReadLoop(c); });
  }
}

// Reads until the bytes so far begin with a whole REGISTER message; what
// follows it is kept as the connection's received bytes.
bool FakeRelay::ReadRegister(const std::shared_ptr<Conn>& c) {
  std::string buf;
  char tmp[4096];
  while (!stop_ && !c->detach && buf.size() < kMaxRegister) {
    int r = WaitReadable(c->fd, 50);
    if (r < 0) return false;
    if (r == 0) continue;
    ssize_t n = recv(c->fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, (size_t)n);
    for (size_t end = buf.find("\"}"); end != std::string::npos; end = buf.find("\"}", end + 1)) {
      Registration reg;
      if (!ParseRegister(buf.substr(0, end + 2), &reg)) continue;
      reg.connection = c->id;
      std::lock_guard<std::mutex> g(mu_);
      c->cloudid = reg.cloudid;
      c->received = buf.substr(end + 2);
      c->oks = CountOk(c->received);
      history_.push_back(reg);
      conn_channel_[(size_t)c->id] = reg.cloudid;
      registered_[reg.cloudid] = c->id;
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

// Keeps what an ended connection sent for the last kKeptEnded of them. Under mu_.
void FakeRelay::Ended(const std::shared_ptr<Conn>& c) {
  ended_.push_back(c->id);
  if (ended_.size() <= kKeptEnded) return;
  conns_.erase(ended_.front());
  ended_.pop_front();
}

// A registered connection's first answer, as the mode of the server says:
// false when the connection is to end now (closed, or reset).
bool FakeRelay::Answer(const std::shared_ptr<Conn>& c) {
  switch (c->mode) {
    case RelayMode::kReadThenClose:
      return false;
    case RelayMode::kBadHello:  // neither a keep-alive nor a start command
      SendEverything(c->fd, "HELLO?");
      return false;
    case RelayMode::kStartThenClose:
      SendEverything(c->fd, kSickStartCommand);
      return false;
    case RelayMode::kKeepAliveThenClose:
    case RelayMode::kKeepAliveThenReset:
      SendEverything(c->fd, kKeepAlivePacket);
      if (c->mode == RelayMode::kKeepAliveThenReset) {
        struct linger l = {1, 0};  // the close that follows sends a reset
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      return false;
    case RelayMode::kStartAndHold: {
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = registered_.find(c->cloudid);
        if (it != registered_.end() && it->second == c->id) registered_.erase(it);
      }
      return SendEverything(c->fd, kSickStartCommand);
    }
    default:
      return true;
  }
}

void FakeRelay::ReadLoop(std::shared_ptr<Conn> c) {
  bool ok = c->silent ? true : ReadRegister(c);
  if (ok && !c->silent) ok = Answer(c);
  char tmp[16384];
  while (ok && !stop_ && !c->detach) {
    int r = WaitReadable(c->fd, 50);
    if (r == 0 || c->silent) {
      if (c->silent) usleep(50 * 1000);
      continue;
    }
    if (r < 0) break;
    ssize_t n = recv(c->fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> g(mu_);
    if (c->received.size() < kMaxReceived) c->received.append(tmp, (size_t)n);
    c->oks = CountOk(c->received);
    cv_.notify_all();
  }
  bool taken;
  {
    std::lock_guard<std::mutex> w(c->wmu);
    taken = c->detach;
    if (!taken && c->fd >= 0) {
      close(c->fd);
      c->fd = -1;
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  if (!taken) c->closed = true;
  auto it = registered_.find(c->cloudid);
  if (it != registered_.end() && it->second == c->id) registered_.erase(it);
  c->reader_done = true;
  Ended(c);
  cv_.notify_all();
}

void FakeRelay::KeepAliveLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    if (keepalive_ms_ <= 0) {
      cv_.wait_for(lk, std::chrono::milliseconds(50));
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(keepalive_ms_);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now < next) {
      cv_.wait_until(lk, std::min(next, now + std::chrono::milliseconds(50)));
      continue;
    }
    next = now + std::chrono::milliseconds(keepalive_ms_);
    std::vector<int> ids;
    for (auto& kv : registered_) ids.push_back(kv.second);
    std::string packet = keepalive_packet_;
    lk.unlock();
    for (int id : ids) SendOn(id, packet);
    lk.lock();
  }
}

std::shared_ptr<FakeRelay::Conn> FakeRelay::Find(int connection) const {
  auto it = conns_.find(connection);
  return it == conns_.end() ? nullptr : it->second;
}

std::map<std::string, int> FakeRelay::ConnectionsByChannel(int from) const {
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::string, int> out;
  for (size_t i = from < 0 ? 0 : (size_t)from; i < conn_channel_.size(); ++i)
    if (!conn_channel_[i].empty()) ++out[conn_channel_[i]];
  return out;
}

int FakeRelay::AnsweredChannels() const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (auto& kv : registered_) {
    auto c = Find(kv.second);
    n += c && c->oks > 0;
  }
  return n;
}

int FakeRelay::Connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return (int)accept_times_.size();
}

std::vector<long long> FakeRelay::ConnectionTimes() const {
  std::lock_guard<std::mutex> g(mu_);
  return accept_times_;
}

int FakeRelay::Registrations() const {
  std::lock_guard<std::mutex> g(mu_);
  return (int)history_.size();
}

int FakeRelay::Registrations(const std::string& cloudid) const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (auto& r : history_) n += r.cloudid == cloudid;
  return n;
}

std::vector<Registration> FakeRelay::History() const {
  std::lock_guard<std::mutex> g(mu_);
  return history_;
}

std::vector<std::string> FakeRelay::Channels() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (auto& kv : registered_) out.push_back(kv.first);
  return out;
}

int FakeRelay::CurrentConnection(const std::string& cloudid) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = registered_.find(cloudid);
  return it == registered_.end() ? -1 : it->second;
}

std::string FakeRelay::Received(int connection) const {
  std::lock_guard<std::mutex> g(mu_);
  auto c = Find(connection);
  return c ? c->received : std::string();
}

int FakeRelay::OkReplies(int connection) const {
  std::lock_guard<std::mutex> g(mu_);
  auto c = Find(connection);
  return c ? c->oks : 0;
}

bool FakeRelay::Closed(int connection) const {
  std::lock_guard<std::mutex> g(mu_);
  auto c = Find(connection);
  return c && c->closed;
}

bool FakeRelay::WaitConnections(int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                      [&] { return (int)accept_times_.size() >= n; });
}

bool FakeRelay::WaitRegistrations(const std::string& cloudid, int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    int k = 0;
    for (auto& r : history_) k += r.cloudid == cloudid;
    return k >= n && registered_.count(cloudid) > 0;
  });
}

bool FakeRelay::WaitAged(const std::string& cloudid, int age_ms, int timeout_ms) const {
  long long until = MonoMs() + timeout_ms;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    auto it = registered_.find(cloudid);
    long long now = MonoMs(), born = -1;
    if (it != registered_.end()) born = accept_times_[(size_t)it->second];
    if (born >= 0 && now - born >= age_ms) return true;
    if (now >= until) return false;
    long long wake = born >= 0 ? std::min(until, born + age_ms) : until;
    cv_.wait_for(lk, std::chrono::milliseconds(wake - now));
  }
}

bool FakeRelay::WaitReceived(int connection, const std::string& bytes, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  auto c = Find(connection);
  if (!c) return false;
  cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
               [&] { return c->received.size() >= bytes.size() || c->reader_done; });
  return c->received.compare(0, bytes.size(), bytes) == 0 && c->received.size() >= bytes.size();
}

bool FakeRelay::WaitClosed(int connection, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  auto c = Find(connection);
  if (!c) return false;
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return c->closed; });
}

bool FakeRelay::Send(const std::string& cloudid, const std::string& bytes) {
  int id = CurrentConnection(cloudid);
  return id >= 0 && SendOn(id, bytes);
}

bool FakeRelay::SendOn(int connection, const std::string& bytes) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> g(mu_);
    c = Find(connection);
  }
  if (!c) return false;
  std::lock_guard<std::mutex> w(c->wmu);
  return c->fd >= 0 && SendEverything(c->fd, bytes);
}

int FakeRelay::TakeConnection(const std::string& cloudid, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                    [&] { return registered_.count(cloudid) > 0 || stop_; }) ||
      stop_)
    return -1;
  std::shared_ptr<Conn> c = Find(registered_[cloudid]);
  registered_.erase(cloudid);
  if (!c) return -1;
  c->detach = true;
  cv_.wait(lk, [&] { return c->reader_done; });
  std::lock_guard<std::mutex> w(c->wmu);
  int fd = c->fd;
  c->fd = -1;
  return fd;
}

int FakeRelay::StartSession(const std::string& cloudid, const std::string& start_command,
                            int timeout_ms) {
  int fd = TakeConnection(cloudid, timeout_ms);
  if (fd < 0) return -1;
  if (!SendEverything(fd, start_command)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool FakeRelay::RelaySession(const std::string& cloudid, const std::string& start_command,
                             int peer_fd, int timeout_ms) {
  int fd = StartSession(cloudid, start_command, timeout_ms);
  if (fd < 0) {
    close(peer_fd);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    ++sessions_;
    session_fds_.push_back(fd);
    session_fds_.push_back(peer_fd);
  }
  auto left = std::make_shared<std::atomic<int>>(2);
  auto pump = [this, fd, peer_fd, left](int from, int to) {
    PumpSession(from, to);
    shutdown(fd, SHUT_RDWR);
    shutdown(peer_fd, SHUT_RDWR);
    if (--*left != 0) return;
    std::lock_guard<std::mutex> g(mu_);
    for (int x : {fd, peer_fd}) {
      for (size_t i = 0; i < session_fds_.size(); ++i)
        if (session_fds_[i] == x) {
          session_fds_.erase(session_fds_.begin() + (long)i);
          break;
        }
      close(x);
    }
    --sessions_;
    cv_.notify_all();
  };
  Spawn([pump, fd, peer_fd] { pump(fd, peer_fd); });
  Spawn([pump, fd, peer_fd] { pump(peer_fd, fd); });
  return true;
}

// Copies from one socket to the other until either fails or ends.
void FakeRelay::PumpSession(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!SendEverything(to, std::string(buf, (size_t)n))) return;
  }
}

int FakeRelay::ActiveSessions() const {
  std::lock_guard<std::mutex> g(mu_);
  return sessions_;
}

}  // namespace fakes
