#include "fakes/fake_balancer.h"

#include <unistd.h>
#include <sys/socket.h>

#include "fakes/sock.h"

namespace fakes {

bool FakeBalancer::Start(int port, const std::string& reply) {
  reply_ = reply;
  int p = port;
  fd_ = ListenLocal(&p);
  if (fd_ < 0) return false;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void FakeBalancer::SetReply(const std::string& reply) {
  std::lock_guard<std::mutex> g(mu_);
  reply_ = reply;
}

void FakeBalancer::Stop() {
  if (fd_ < 0) return;
  stop_ = true;
  shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(fd_);
  fd_ = -1;
}

std::vector<std::string> FakeBalancer::Requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

void FakeBalancer::Run() {
  while (!stop_) {
    int c = AcceptWithin(fd_, 100);
    if (c < 0) continue;
    std::string req = RecvWithin(c, 1, 2000);
    std::string more = RecvWithin(c, 4096, 50);
    req += more;
    std::string reply;
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(req);
      reply = reply_;
    }
    SendEverything(c, reply);
    close(c);
  }
}

std::string BalancerServerReply(const std::string& host, int port) {
  std::string body = "{\"code\":200,\"message\":\"" + host + "|" + std::to_string(port) + "\"}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace fakes
