// What the simulated cloud knows and shows: its channels, what the add-camera
// service received, and a log of recent events. One mutex guards it all; every
// piece of the simulator writes through these functions.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cloudsim {

// One channel as the cloud sees it, keyed by its "cloudid" ("<device id>/<n>").
struct SimChannel {
  std::string cloudid;
  std::string uri;        // the camera's stream path, as registered ("/...")
  std::string login, password, model, vendor, devkey;
  std::string register_text;  // the last REGISTER message, whole
  std::string peer;           // address:port of the device's connection
  std::string state = "offline";  // "offline", "registered", "streaming"
  int viewer_port = 0;
  long registrations = 0;
  long keepalives = 0;  // keep-alive packets answered with "ok"
  long viewers = 0;     // viewers that got the channel's stream started
  long viewers_now = 0;
  uint64_t bytes_to_viewer = 0;
  uint64_t bytes_to_camera = 0;
  std::string last_change;  // time of the last state change, "HH:MM:SS"
};

// One POST received by the add-camera service.
struct AddRequest {
  std::string time;
  std::string peer;
  std::vector<std::pair<std::string, std::string>> fields;  // decoded, in order
  std::string answer;
};

class SimState {
 public:
  explicit SimState(std::string viewer_host) : viewer_host_(std::move(viewer_host)) {}

  // Records a message, prints it on standard output and keeps it for the page.
  void Event(const std::string& text);

  // Applies fn to the channel (created offline when new) under the lock.
  template <class Fn>
  void Update(const std::string& cloudid, Fn fn) {
    std::lock_guard<std::mutex> g(mu_);
    SimChannel& c = channels_[cloudid];
    if (c.cloudid.empty()) c.cloudid = cloudid;
    fn(c);
  }
  bool Find(const std::string& cloudid, SimChannel* out);
  std::vector<SimChannel> Channels();
  void AddPost(const AddRequest& r);
  std::vector<AddRequest> Posts();

  std::string ChannelsJson();
  std::string PostsJson();
  std::string Html();
  // The RTSP address a viewer opens for a channel.
  std::string ViewerUrl(const SimChannel& c) const;

 private:
  std::string viewer_host_;
  std::mutex mu_;
  std::map<std::string, SimChannel> channels_;
  std::vector<AddRequest> posts_;
  std::deque<std::string> events_;
};

std::string JsonEscape(const std::string& s);
std::string HtmlEscape(const std::string& s);
std::string ClockNow();  // "HH:MM:SS" local time

}  // namespace cloudsim
