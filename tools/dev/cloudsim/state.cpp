#include "cloudsim/state.h"

#include <stdio.h>
#include <time.h>

#include <sstream>

namespace cloudsim {

namespace {
const size_t kMaxEvents = 40;
const size_t kMaxPosts = 50;
}  // namespace

std::string ClockNow() {
  time_t t = time(nullptr);
  struct tm tmv;
  localtime_r(&t, &tmv);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tmv);
  return buf;
}

std::string JsonEscape(const std::string& s) {
  std::string o;
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (ch < 0x20) {
          char b[8];
          snprintf(b, sizeof b, "\\u%04x", ch);
          o += b;
        } else {
          o += (char)ch;
        }
    }
  }
  return o;
}

std::string HtmlEscape(const std::string& s) {
  std::string o;
  for (char ch : s) {
    switch (ch) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += ch;
    }
  }
  return o;
}

void SimState::Event(const std::string& text) {
  std::string line = ClockNow() + " " + text;
  {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(line);
    while (events_.size() > kMaxEvents) events_.pop_front();
  }
  // One write per line so lines of different threads never mix.
  std::string out = "cloudsim: " + line + "\n";
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}

bool SimState::Find(const std::string& cloudid, SimChannel* out) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = channels_.find(cloudid);
  if (it == channels_.end()) return false;
  *out = it->second;
  return true;
}

std::vector<SimChannel> SimState::Channels() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<SimChannel> v;
  for (auto& kv : channels_) v.push_back(kv.second);
  return v;
}

void SimState::AddPost(const AddRequest& r) {
  std::lock_guard<std::mutex> g(mu_);
  posts_.push_back(r);
  if (posts_.size() > kMaxPosts) posts_.erase(posts_.begin());
}

std::vector<AddRequest> SimState::Posts() {
  std::lock_guard<std::mutex> g(mu_);
  return posts_;
}

std::string SimState::ViewerUrl(const SimChannel& c) const {
  if (c.viewer_port <= 0) return "";
  return "rtsp://" + viewer_host_ + ":" + std::to_string(c.viewer_port) + c.uri;
}

std::string SimState::ChannelsJson() {
  std::ostringstream o;
  o << "{\"channels\":[";
  bool first = true;
  for (const SimChannel& c : Channels()) {
    o << (first ? "" : ",") << "\n {\"cloudid\":\"" << JsonEscape(c.cloudid) << "\""
      << ",\"uri\":\"" << JsonEscape(c.uri) << "\""
      << ",\"login\":\"" << JsonEscape(c.login) << "\""
      << ",\"password\":\"" << JsonEscape(c.password) << "\""
      << ",\"model\":\"" << JsonEscape(c.model) << "\""
      << ",\"vendor\":\"" << JsonEscape(c.vendor) << "\""
      << ",\"devkey\":\"" << JsonEscape(c.devkey) << "\""
      << ",\"peer\":\"" << JsonEscape(c.peer) << "\""
      << ",\"state\":\"" << c.state << "\""
      << ",\"registrations\":" << c.registrations
      << ",\"keepalives\":" << c.keepalives
      << ",\"viewers\":" << c.viewers
      << ",\"viewers_now\":" << c.viewers_now
      << ",\"bytes_to_viewer\":" << c.bytes_to_viewer
      << ",\"bytes_to_camera\":" << c.bytes_to_camera
      << ",\"viewer_port\":" << c.viewer_port
      << ",\"viewer_url\":\"" << JsonEscape(ViewerUrl(c)) << "\""
      << ",\"last_change\":\"" << c.last_change << "\""
      << ",\"register\":\"" << JsonEscape(c.register_text) << "\"}";
    first = false;
  }
  o << "\n]}\n";
  return o.str();
}

std::string SimState::PostsJson() {
  std::ostringstream o;
  o << "{\"received\":[";
  bool first = true;
  for (const AddRequest& r : Posts()) {
    o << (first ? "" : ",") << "\n {\"time\":\"" << r.time << "\",\"peer\":\""
      << JsonEscape(r.peer) << "\",\"fields\":{";
    for (size_t i = 0; i < r.fields.size(); ++i) {
      o << (i ? "," : "") << "\"" << JsonEscape(r.fields[i].first) << "\":\""
        << JsonEscape(r.fields[i].second) << "\"";
    }
    o << "},\"answer\":\"" << JsonEscape(r.answer) << "\"}";
    first = false;
  }
  o << "\n]}\n";
  return o.str();
}

}  // namespace cloudsim
