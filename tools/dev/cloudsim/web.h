// The simulator's web port: its page, its tables as JSON, and the cloud's
// add-camera service that the device's pages post to from the browser.
//   GET  /               the self-refreshing page
//   GET  /channels.json  the channel table
//   GET  /added.json     the add-camera requests received
//   POST /addcamera.php  the add-camera service (any POST path is accepted)
//   OPTIONS *            CORS preflight
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloudsim/state.h"

namespace cloudsim {

class WebServer {
 public:
  explicit WebServer(SimState* st) : st_(st) {}
  ~WebServer() { Stop(); }
  bool Start(int port);  // port 0: a free port
  int Port() const { return port_; }
  void Stop();

 private:
  void Run();
  void Serve(int fd, std::string peer);
  SimState* st_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
  std::thread thread_;
};

// Decodes an application/x-www-form-urlencoded body into its fields, in order.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body);
// The add-camera service's answer to the decoded fields.
std::string AddCameraAnswer(const std::vector<std::pair<std::string, std::string>>& f);

}  // namespace cloudsim
