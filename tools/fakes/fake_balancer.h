// The cloud's balancer, reduced to what tests need: every request gets one
// fixed reply. Part of the cloud's side; shares no code with the service.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// A minimal balancer on 127.0.0.1:port that answers every request with one
// fixed reply and closes; it records the requests it received.
class FakeBalancer {
 public:
  FakeBalancer() = default;
  ~FakeBalancer() { Stop(); }
  // Returns false when the port cannot be bound.
  bool Start(int port, const std::string& reply);
  void SetReply(const std::string& reply);
  void Stop();
  std::vector<std::string> Requests();

 private:
  void Run();
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string reply_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
};

// The reply of a balancer naming relay server host:port.
std::string BalancerServerReply(const std::string& host, int port);

}  // namespace fakes
