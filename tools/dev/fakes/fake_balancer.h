// The cloud's balancer (API server) on 127.0.0.1, for tests and the local
// cloud simulator. Part of the cloud's side; shares no code with the service.
//
// It serves two routes, each with a JSON answer whose "message" member carries
// the value the device picks out of the answer:
//   GET /balancer/uuid                                -> a new device identifier
//   GET /balancer/server/<id>?vendor=<v>&model=<m>    -> "<relay host>|<relay port>"
// Answers put "message" first and "code":200 after it, so the device reads the
// value without the object's closing brace:
//   {"message":"<value>","code":200}
//
// Tests can replace the answers: a fixed reply for every request (Start with a
// reply, SetReply), or a script of steps that the next connections follow one
// each (garbage, a slow answer, closing early, no answer at all).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// What the balancer does with one connection.
struct BalancerStep {
  enum Kind {
    kReply,   // after delay_ms, send data and close
    kRoutes,  // answer by route (after delay_ms), as the real balancer does
    kClose,   // read the request, close without answering
    kHold,    // read the request, send nothing, keep the connection delay_ms, close
  };
  Kind kind = kRoutes;
  std::string data;
  int delay_ms = 0;
};

BalancerStep ReplyStep(const std::string& data, int delay_ms = 0);
BalancerStep RoutesStep(int delay_ms = 0);
BalancerStep CloseStep();
BalancerStep HoldStep(int hold_ms);

// One request as the balancer understood it. Values are percent-decoded.
struct BalancerRequest {
  std::string raw;     // every byte received on the connection
  std::string route;   // "uuid", "server" or "" (anything else)
  std::string id;      // the identifier of a server request
  std::string vendor;  // query value "vendor"
  std::string model;   // query value "model"
};

// Parses the request line of raw (the bytes up to the first CR or LF).
BalancerRequest ParseBalancerRequest(const std::string& raw);
// Decodes %XX sequences (invalid ones stay as they are).
std::string PercentDecode(const std::string& s);

class FakeBalancer {
 public:
  FakeBalancer() = default;
  ~FakeBalancer() { Stop(); }
  FakeBalancer(const FakeBalancer&) = delete;
  FakeBalancer& operator=(const FakeBalancer&) = delete;

  // Every request gets this fixed reply (an empty reply: answers by route).
  // port 0 picks a free port (see Port()). False when the port cannot be bound.
  bool Start(int port, const std::string& reply);
  // Answers by route, naming relay_host:relay_port to every device.
  bool StartRoutes(int port, const std::string& relay_host, int relay_port);
  void Stop();
  int Port() const { return port_; }
  // True between Start and Stop.
  bool Running() const { return fd_ >= 0; }

  // From now on every request gets this fixed reply.
  void SetReply(const std::string& reply);
  // From now on requests are answered by route, with this relay server.
  void SetRelay(const std::string& relay_host, int relay_port);
  // The next connections follow these steps, one step each, before the
  // default behaviour (fixed reply or routes) resumes.
  void Script(const std::vector<BalancerStep>& steps);
  // The identifiers handed out by the uuid route come from here first, in
  // order; after that the balancer makes its own ("korvo-" + 32 hex digits).
  void QueueIds(const std::vector<std::string>& ids);

  std::vector<std::string> Requests();
  std::vector<BalancerRequest> ParsedRequests();
  std::vector<std::string> IssuedIds();
  // Waits until at least n requests were received; false on timeout.
  bool WaitRequests(size_t n, int timeout_ms);

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Run();
  void Serve(int fd);
  BalancerStep NextStep();
  std::string RouteAnswer(const BalancerRequest& req);
  bool PauseMs(int ms);  // false when stopping

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool fixed_ = false;
  std::string reply_;
  std::string relay_host_ = "127.0.0.1";
  int relay_port_ = 5511;
  std::vector<BalancerStep> script_;
  std::vector<std::string> queued_ids_;
  std::vector<std::string> issued_;
  std::vector<std::string> requests_;
  unsigned long long id_counter_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Worker>> workers_;  // touched by the accept thread only
};

// The JSON answer carrying value in its "message" member, with an HTTP head.
std::string BalancerAnswer(const std::string& value);
// The reply of a balancer naming relay server host:port.
std::string BalancerServerReply(const std::string& host, int port);

}  // namespace fakes
