// The simulator's own page: channels, viewer addresses, what the add-camera
// service received, recent events. It reloads itself every 2 seconds.
#include <sstream>

#include "cloudsim/state.h"

namespace cloudsim {

namespace {

const char* StateColour(const std::string& s) {
  if (s == "registered") return "#00FFFF";
  if (s == "streaming") return "#00FA9A";
  return "#FF4500";
}

void ChannelRows(std::ostringstream& o, const std::vector<SimChannel>& chans,
                 const SimState& st) {
  o << "<h2>Channels</h2><table><tr><th>cloudid</th><th>stream</th><th>state</th>"
       "<th>registrations</th><th>keep-alives</th><th>viewers</th>"
       "<th>bytes to viewers</th><th>bytes to camera</th><th>watch with</th></tr>\n";
  if (chans.empty()) o << "<tr><td colspan=9>no channel has registered yet</td></tr>\n";
  for (const SimChannel& c : chans) {
    std::string url = st.ViewerUrl(c);
    o << "<tr><td>" << HtmlEscape(c.cloudid) << "</td><td>" << HtmlEscape(c.uri)
      << "</td><td style=\"background:" << StateColour(c.state) << "\">" << c.state
      << "</td><td>" << c.registrations << "</td><td>" << c.keepalives << "</td><td>"
      << c.viewers << (c.viewers_now ? " (watching now)" : "") << "</td><td>"
      << c.bytes_to_viewer << "</td><td>" << c.bytes_to_camera << "</td><td><code>"
      << (url.empty() ? "" : "ffplay -rtsp_transport tcp " + HtmlEscape(url))
      << "</code></td></tr>\n";
  }
  o << "</table>\n";
}

void PostRows(std::ostringstream& o, const std::vector<AddRequest>& posts) {
  o << "<h2>Add-camera requests received</h2>\n";
  if (posts.empty()) o << "<p>none yet</p>\n";
  for (auto it = posts.rbegin(); it != posts.rend(); ++it) {
    o << "<div class=post><b>" << it->time << "</b> from " << HtmlEscape(it->peer)
      << "<table>";
    for (auto& f : it->fields) {
      o << "<tr><td>" << HtmlEscape(f.first) << "</td><td><pre>" << HtmlEscape(f.second)
        << "</pre></td></tr>";
    }
    o << "</table>answered <code>" << HtmlEscape(it->answer) << "</code></div>\n";
  }
}

}  // namespace

std::string SimState::Html() {
  std::vector<SimChannel> chans = Channels();
  std::vector<AddRequest> posts = Posts();
  std::deque<std::string> events;
  {
    std::lock_guard<std::mutex> g(mu_);
    events = events_;
  }
  std::ostringstream o;
  o << "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
       "<meta http-equiv=\"refresh\" content=\"2\"><title>korvo cloud simulator</title>"
       "<style>body{font-family:sans-serif;margin:20px}table{border-collapse:collapse}"
       "td,th{border:1px solid #ccc;padding:3px 8px;vertical-align:top}"
       "pre{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;max-width:60em}.post{margin:8px 0}"
       "</style></head><body><h1>korvo cloud simulator</h1>"
       "<p>Channel table as JSON: <a href=\"/channels.json\">/channels.json</a>; "
       "add-camera requests: <a href=\"/added.json\">/added.json</a>.</p>\n";
  ChannelRows(o, chans, *this);
  PostRows(o, posts);
  o << "<h2>Recent events</h2><pre>";
  for (auto it = events.rbegin(); it != events.rend(); ++it) o << HtmlEscape(*it) << "\n";
  o << "</pre></body></html>\n";
  return o.str();
}

}  // namespace cloudsim
