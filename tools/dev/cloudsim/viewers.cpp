// Viewers: an RTSP client on a channel's viewer port gets the channel's stream
// through the device's relay. Nothing of the RTSP traffic is read or changed
// beyond finding where the viewer's first request ends.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <chrono>

#include "cloudsim/cloud.h"
#include "fakes/sock.h"

namespace cloudsim {

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Reads the viewer's first request: everything up to its blank line (RTSP
// requests that open a session carry no body). "" when none came in time.
std::string ReadFirstRequest(int fd) {
  std::string got;
  long long end = fakes::MonoMs() + 10000;
  while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
    long long left = end - fakes::MonoMs();
    if (left <= 0) return "";
    std::string more = fakes::RecvWithin(fd, 1, (int)left);
    if (more.empty()) return "";
    got += more;
    got += fakes::RecvWithin(fd, 65536, 20);
  }
  return got;
}

}  // namespace

std::shared_ptr<Cloud::Chan> Cloud::AddChannel(const std::string& cloudid) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = chans_.find(cloudid);
  if (it != chans_.end()) return it->second;
  auto ch = std::make_shared<Chan>();
  ch->cloudid = cloudid;
  ch->listen_fd = OpenViewerPort(cloudid, &ch->viewer_port);
  chans_[cloudid] = ch;
  if (ch->listen_fd < 0) {
    state_.Event("viewers: no viewer port for " + cloudid);
    return ch;
  }
  state_.Event("viewers: " + cloudid + " can be watched on port " +
               std::to_string(ch->viewer_port));
  ch->acceptor = std::thread([this, ch] { AcceptViewers(ch); });
  return ch;
}

// Channel n's viewer port is base + n - 1 when that port is still unclaimed
// (so a device's channels take the ports in channel order), otherwise the
// next unclaimed one from the base upward; base 0 gives any free port.
int Cloud::OpenViewerPort(const std::string& cloudid, int* port) {
  if (opt_.viewer_port == 0) {
    int p = 0;
    int fd = fakes::ListenLocal(&p);
    *port = p;
    return fd;
  }
  long n = strtol(cloudid.c_str() + cloudid.rfind('/') + 1, nullptr, 10);
  std::vector<int> tries;
  if (n >= 1 && n <= 1000) tries.push_back(opt_.viewer_port + (int)n - 1);
  for (int k = 0; k < 1000; ++k) tries.push_back(opt_.viewer_port + k);
  for (int p : tries) {
    if (p > 65535 || claimed_ports_.count(p)) continue;
    claimed_ports_.insert(p);
    int fd = fakes::ListenLocal(&p);
    if (fd >= 0) {
      *port = p;
      return fd;
    }
  }
  return -1;
}

void Cloud::AcceptViewers(std::shared_ptr<Chan> ch) {
  while (!stop_) {
    int fd = fakes::AcceptWithin(ch->listen_fd, 200);
    if (fd < 0) continue;
    ++viewer_threads_;
    std::thread([this, ch, fd] {
      ServeViewer(ch, fd);
      --viewer_threads_;
    }).detach();
  }
}

// Takes the channel's registered connection for a start command, once the
// device has answered every keep-alive sent on it, so that a keep-alive and
// the start command never reach the device in one read. -1 when the channel
// does not register within the viewer wait.
int Cloud::TakeForStart(Chan& ch) {
  long long end = fakes::MonoMs() + opt_.viewer_wait_s * 1000LL;
  while (!stop_ && fakes::MonoMs() < end) {
    int conn = relay_.CurrentConnection(ch.cloudid);
    if (conn >= 0) {
      std::lock_guard<std::mutex> g(ch.send_mu);
      conn = relay_.CurrentConnection(ch.cloudid);
      if (conn >= 0 && relay_.OkReplies(conn) >= ch.sent[conn]) {
        int fd = relay_.TakeConnection(ch.cloudid, 0);
        if (fd >= 0) {
          // Under send_mu, so the watcher never takes the taken connection
          // for a closed one.
          state_.Update(ch.cloudid, [](SimChannel& c) {
            c.state = "streaming";
            c.last_change = ClockNow();
          });
          return fd;
        }
      }
    }
    SleepMs(50);
  }
  return -1;
}

void Cloud::ServeViewer(std::shared_ptr<Chan> ch, int vfd) {
  const std::string& id = ch->cloudid;
  std::string first = ReadFirstRequest(vfd);
  if (first.empty()) {
    state_.Event("viewers: a viewer of " + id + " sent no request");
    close(vfd);
    return;
  }
  state_.Event("viewers: viewer for " + id + ": " + first.substr(0, first.find("\r\n")));
  int cfd = TakeForStart(*ch);
  if (cfd < 0) {
    state_.Event("viewers: " + id + " is not registered; viewer turned away");
    close(vfd);
    return;
  }
  if (!fakes::SendEverything(cfd, first)) {
    state_.Update(id, [](SimChannel& c) { c.state = "offline"; });
    state_.Event("viewers: start command to " + id + " failed");
    close(cfd);
    close(vfd);
    return;
  }
  state_.Update(id, [&](SimChannel& c) {
    c.viewers++;
    c.viewers_now++;
    c.bytes_to_camera += first.size();
  });
  state_.Event("viewers: start command sent to " + id + " (" + std::to_string(first.size()) +
               " bytes); relaying");
  Track(vfd, cfd, true);
  std::thread up([this, id, vfd, cfd] { Pump(id, vfd, cfd, false); });
  Pump(id, cfd, vfd, true);
  up.join();
  Track(vfd, cfd, false);
  close(cfd);
  close(vfd);
  SimChannel c;
  state_.Update(id, [&](SimChannel& x) {
    x.viewers_now--;
    if (x.state == "streaming") {
      x.state = "offline";
      x.last_change = ClockNow();
    }
    c = x;
  });
  state_.Event("viewers: viewer of " + id + " done; relayed " + std::to_string(c.bytes_to_viewer) +
               " bytes to viewers, " + std::to_string(c.bytes_to_camera) +
               " bytes to the camera in all");
}

// Keeps the sockets of running relays, which Stop shuts down.
void Cloud::Track(int a, int b, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  if (on) {
    if (stop_) {
      shutdown(a, SHUT_RDWR);
      shutdown(b, SHUT_RDWR);
    }
    live_fds_.push_back(a);
    live_fds_.push_back(b);
    return;
  }
  for (int x : {a, b}) {
    for (size_t i = 0; i < live_fds_.size(); ++i) {
      if (live_fds_[i] == x) {
        live_fds_.erase(live_fds_.begin() + (long)i);
        break;
      }
    }
  }
}

// Copies one direction until it ends, then shuts both sockets down so that
// the other direction ends too.
void Cloud::Pump(const std::string& cloudid, int from, int to, bool to_viewer) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!fakes::SendEverything(to, std::string(buf, (size_t)n))) break;
    state_.Update(cloudid, [&](SimChannel& c) {
      (to_viewer ? c.bytes_to_viewer : c.bytes_to_camera) += (uint64_t)n;
    });
  }
  shutdown(from, SHUT_RDWR);
  shutdown(to, SHUT_RDWR);
}

}  // namespace cloudsim
