#include "fakes/fake_balancer.h"

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fakes/sock.h"

namespace fakes {

BalancerStep ReplyStep(const std::string& data, int delay_ms) {
  BalancerStep s;
  s.kind = BalancerStep::kReply;
  s.data = data;
  s.delay_ms = delay_ms;
  return s;
}

BalancerStep RoutesStep(int delay_ms) {
  BalancerStep s;
  s.kind = BalancerStep::kRoutes;
  s.delay_ms = delay_ms;
  return s;
}

BalancerStep CloseStep() {
  BalancerStep s;
  s.kind = BalancerStep::kClose;
  return s;
}

BalancerStep HoldStep(int hold_ms) {
  BalancerStep s;
  s.kind = BalancerStep::kHold;
  s.delay_ms = hold_ms;
  return s;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += (char)(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of key in a query "k=v&k=v" (raw, still encoded).
static std::string QueryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

BalancerRequest ParseBalancerRequest(const std::string& raw) {
  BalancerRequest r;
  r.raw = raw;
  std::string line = raw.substr(0, raw.find_first_of("\r\n"));
  if (line.compare(0, 4, "GET ") != 0) return r;
  size_t end = line.find(' ', 4);
  std::string target = line.substr(4, end == std::string::npos ? std::string::npos : end - 4);
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  const std::string server = "/balancer/server/";
  if (path == "/balancer/uuid") {
    r.route = "uuid";
  } else if (path.compare(0, server.size(), server) == 0) {
    r.route = "server";
    r.id = PercentDecode(path.substr(server.size()));
    r.vendor = PercentDecode(QueryValue(query, "vendor"));
    r.model = PercentDecode(QueryValue(query, "model"));
  }
  return r;
}

std::string BalancerAnswer(const std::string& value) {
  std::string body = "{\"message\":\"" + value + "\",\"code\":200}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string BalancerServerReply(const std::string& host, int port) {
  return BalancerAnswer(host + "|" + std::to_string(port));
}

static std::string NotFound() {
  std::string body = "{\"code\":404,\"error\":\"no such route\"}";
  return "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool FakeBalancer::Start(int port, const std::string& reply) {
  if (fd_ >= 0) return false;
  {
    std::lock_guard<std::mutex> g(mu_);
    fixed_ = !reply.empty();
    reply_ = reply;
  }
  int p = port;
  fd_ = ListenLocal(&p);
  if (fd_ < 0) return false;
  port_ = p;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool FakeBalancer::StartRoutes(int port, const std::string& relay_host, int relay_port) {
  SetRelay(relay_host, relay_port);
  return Start(port, "");
}

void FakeBalancer::Stop() {
  if (fd_ < 0) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(fd_);
  fd_ = -1;
}

void FakeBalancer::SetReply(const std::string& reply) {
  std::lock_guard<std::mutex> g(mu_);
  fixed_ = true;
  reply_ = reply;
}

void FakeBalancer::SetRelay(const std::string& relay_host, int relay_port) {
  std::lock_guard<std::mutex> g(mu_);
  fixed_ = false;
  relay_host_ = relay_host;
  relay_port_ = relay_port;
}

void FakeBalancer::Script(const std::vector<BalancerStep>& steps) {
  std::lock_guard<std::mutex> g(mu_);
  script_.insert(script_.end(), steps.begin(), steps.end());
}

void FakeBalancer::QueueIds(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> g(mu_);
  queued_ids_.insert(queued_ids_.end(), ids.begin(), ids.end());
}

std::vector<std::string> FakeBalancer::Requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::vector<BalancerRequest> FakeBalancer::ParsedRequests() {
  std::vector<BalancerRequest> out;
  for (const std::string& r : Requests()) out.push_back(ParseBalancerRequest(r));
  return out;
}

std::vector<std::string> FakeBalancer::IssuedIds() {
  std::lock_guard<std::mutex> g(mu_);
  return issued_;
}

bool FakeBalancer::WaitRequests(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                      [&] { return requests_.size() >= n; });
}

bool FakeBalancer::PauseMs(int ms) {
  std::unique_lock<std::mutex> g(mu_);
  return !cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

BalancerStep FakeBalancer::NextStep() {
  std::lock_guard<std::mutex> g(mu_);
  if (!script_.empty()) {
    BalancerStep s = script_.front();
    script_.erase(script_.begin());
    return s;
  }
  if (fixed_) return ReplyStep(reply_);
  return RoutesStep();
}

std::string FakeBalancer::RouteAnswer(const BalancerRequest& req) {
  std::lock_guard<std::mutex> g(mu_);
  if (req.route == "server") return BalancerServerReply(relay_host_, relay_port_);
  if (req.route != "uuid") return NotFound();
  std::string id;
  if (!queued_ids_.empty()) {
    id = queued_ids_.front();
    queued_ids_.erase(queued_ids_.begin());
  } else {
    char hex[40];
    snprintf(hex, sizeof hex, "%016llx%016llx", (unsigned long long)rng_(), ++id_counter_);
    id = std::string("korvo-") + hex;
  }
  issued_.push_back(id);
  return BalancerAnswer(id);
}

// Reads one request: until the blank line that ends the head, or until the
// device stops sending for a moment (a request cut short has no blank line).
static std::string ReadRequest(int fd) {
  std::string req = RecvWithin(fd, 1, 2000);
  while (!req.empty() && req.size() < 65536 && req.find("\r\n\r\n") == std::string::npos) {
    // Whatever has arrived, so that a whole head is answered at once.
    std::string more = RecvSomeWithin(fd, 65536 - req.size(), 150);
    if (more.empty()) break;
    req += more;
  }
  return req;
}

void FakeBalancer::Serve(int c) {
  BalancerStep step = NextStep();
  std::string req = ReadRequest(c);
  {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(req);
  }
  cv_.notify_all();
  switch (step.kind) {
    case BalancerStep::kClose:
      break;
    case BalancerStep::kHold:
      PauseMs(step.delay_ms);
      break;
    case BalancerStep::kReply:
      if (PauseMs(step.delay_ms)) SendEverything(c, step.data);
      break;
    case BalancerStep::kRoutes:
      if (PauseMs(step.delay_ms)) SendEverything(c, RouteAnswer(ParseBalancerRequest(req)));
      break;
  }
  close(c);
}

void FakeBalancer::Run() {
  while (!stop_) {
    // Join the connections that have finished, so a long-running balancer
    // does not collect threads.
    for (size_t i = 0; i < workers_.size();) {
      if (workers_[i]->done) {
        workers_[i]->thread.join();
        workers_.erase(workers_.begin() + (long)i);
      } else {
        ++i;
      }
    }
    int c = AcceptWithin(fd_, 100);
    if (c < 0) continue;
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    raw->thread = std::thread([this, c, raw] {
      Serve(c);
      raw->done = true;
    });
    workers_.push_back(std::move(w));
  }
  for (auto& w : workers_) w->thread.join();
  workers_.clear();
}

}  // namespace fakes
