#include "cloudsim/web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "fakes/sock.h"

namespace cloudsim {

namespace {

const size_t kMaxRequest = 1 << 20;

const char* kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, X-Requested-With\r\n";

std::string Answer(int code, const char* reason, const std::string& type,
                   const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + kCors +
         "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      o += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && HexVal(s[i + 1]) >= 0 &&
               HexVal(s[i + 2]) >= 0) {
      o += (char)(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      o += s[i];
    }
  }
  return o;
}

// The value of header name (case-insensitive) in head, or "".
std::string Header(const std::string& head, const char* name) {
  size_t n = strlen(name);
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, name, n) == 0 && head[pos + n] == ':') {
      size_t v = pos + n + 1;
      while (v < head.size() && head[v] == ' ') ++v;
      return head.substr(v, head.find("\r\n", v) - v);
    }
  }
  return "";
}

// One receive of what is there, waiting up to timeout_ms for it; "" on end,
// error or timeout.
std::string RecvSome(int fd, int timeout_ms) {
  struct pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return "";
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// Reads one request: the head and, when it announces one, the body.
bool ReadRequest(int fd, std::string* head, std::string* body) {
  std::string got;
  size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    std::string more = RecvSome(fd, 5000);
    if (more.empty() || got.size() > kMaxRequest) return false;
    got += more;
  }
  *head = got.substr(0, end + 2);
  *body = got.substr(end + 4);
  size_t want = (size_t)strtoul(Header(*head, "Content-Length").c_str(), nullptr, 10);
  if (want > kMaxRequest) return false;
  while (body->size() < want) {
    std::string more = fakes::RecvWithin(fd, want - body->size(), 5000);
    if (more.empty()) return false;
    *body += more;
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    std::string part = body.substr(start, amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos) {
        out.emplace_back(FormDecode(part), "");
      } else {
        out.emplace_back(FormDecode(part.substr(0, eq)), FormDecode(part.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return out;
}

std::string AddCameraAnswer(const std::vector<std::pair<std::string, std::string>>& f) {
  std::string action, login, data;
  for (auto& kv : f) {
    if (kv.first == "action") action = kv.second;
    if (kv.first == "login") login = kv.second;
    if (kv.first == "data") data = kv.second;
  }
  if (action != "addcamera" && action != "add") {
    return "{\"status\":0,\"message\":\"unknown action '" + JsonEscape(action) + "'\"}";
  }
  if (login.empty()) {
    return "{\"status\":0,\"message\":\"the cloud account's login is empty\"}";
  }
  // Every channel row carries one "cloud_id" member.
  size_t rows = 0;
  for (size_t p = data.find("\"cloud_id\""); p != std::string::npos;
       p = data.find("\"cloud_id\"", p + 1)) {
    ++rows;
  }
  std::string what = action == "add" ? "stream" : "camera";
  return "{\"status\":1,\"message\":\"" + what + " added to account " + JsonEscape(login) +
         " (" + std::to_string(rows) + " channel" + (rows == 1 ? "" : "s") + ")\"}";
}

bool WebServer::Start(int port) {
  port_ = port;
  fd_ = fakes::ListenLocal(&port_);
  if (fd_ < 0) return false;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void WebServer::Stop() {
  if (fd_ < 0) return;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(fd_);
  fd_ = -1;
  while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void WebServer::Run() {
  while (!stop_) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    int c = fakes::AcceptWithin(fd_, 200);
    if (c < 0) continue;
    std::string peer;
    if (getpeername(c, (struct sockaddr*)&a, &len) == 0) {
      char ip[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
      peer = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
    ++active_;
    std::thread([this, c, peer] {
      Serve(c, peer);
      close(c);
      --active_;
    }).detach();
  }
}

void WebServer::Serve(int fd, std::string peer) {
  std::string head, body;
  if (!ReadRequest(fd, &head, &body)) return;
  std::string line = head.substr(0, head.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  size_t p1 = line.find(' ');
  std::string path = p1 == std::string::npos ? "" : line.substr(p1 + 1, line.find(' ', p1 + 1) - p1 - 1);
  std::string q = path.substr(0, path.find('?'));
  std::string reply;
  if (method == "OPTIONS") {
    reply = Answer(204, "No Content", "text/plain", "");
  } else if (method == "POST") {
    AddRequest r;
    r.time = ClockNow();
    r.peer = peer;
    r.fields = DecodeForm(body);
    r.answer = AddCameraAnswer(r.fields);
    st_->AddPost(r);
    std::string act;
    for (auto& kv : r.fields) if (kv.first == "action") act = kv.second;
    st_->Event("add-camera POST " + q + " action=" + act + " from " + peer + " -> " + r.answer);
    reply = Answer(200, "OK", "application/json", r.answer);
  } else if (method == "GET" && q == "/channels.json") {
    reply = Answer(200, "OK", "application/json", st_->ChannelsJson());
  } else if (method == "GET" && q == "/added.json") {
    reply = Answer(200, "OK", "application/json", st_->PostsJson());
  } else if (method == "GET" && (q == "/" || q == "/index.html")) {
    reply = Answer(200, "OK", "text/html; charset=utf-8", st_->Html());
  } else {
    reply = Answer(404, "Not Found", "text/plain", "not found\n");
  }
  fakes::SendEverything(fd, reply);
}

}  // namespace cloudsim
