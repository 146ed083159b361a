#include "cloudsim/cloud.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fakes/sock.h"

namespace cloudsim {

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The first line of an RTSP request, for the log.
std::string FirstLine(const std::string& req) {
  return req.substr(0, req.find_first_of("\r\n"));
}

}  // namespace

Cloud::Cloud(const SimOptions& o) : opt_(o), state_(o.relay_host), web_(&state_) {}

bool Cloud::Start() {
  if (!balancer_.StartRoutes(opt_.balancer_port, opt_.relay_host, opt_.relay_port)) {
    fprintf(stderr, "cloudsim: cannot listen on balancer port %d\n", opt_.balancer_port);
    return false;
  }
  if (!relay_.Start(opt_.relay_port)) {
    fprintf(stderr, "cloudsim: cannot listen on relay port %d\n", opt_.relay_port);
    balancer_.Stop();
    return false;
  }
  // A relay on a free port: the balancer names the port actually bound.
  balancer_.SetRelay(opt_.relay_host, named_relay_port());
  if (!web_.Start(opt_.web_port)) {
    fprintf(stderr, "cloudsim: cannot listen on web port %d\n", opt_.web_port);
    relay_.Stop();
    balancer_.Stop();
    return false;
  }
  if (opt_.fault != fakes::Fault::kNone) SetFault(opt_.fault);
  stop_ = false;
  watcher_ = std::thread([this] { Watch(); });
  keepalive_ = std::thread([this] { KeepAlives(); });
  return true;
}

void Cloud::Stop() {
  if (stop_.exchange(true)) return;
  if (watcher_.joinable()) watcher_.join();
  if (keepalive_.joinable()) keepalive_.join();
  std::map<std::string, std::shared_ptr<Chan>> chans;
  {
    std::lock_guard<std::mutex> g(mu_);
    chans.swap(chans_);
  }
  for (auto& kv : chans) {
    if (kv.second->acceptor.joinable()) kv.second->acceptor.join();
    if (kv.second->listen_fd >= 0) close(kv.second->listen_fd);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : live_fds_) shutdown(fd, SHUT_RDWR);
  }
  relay_.Stop();
  while (viewer_threads_ > 0) SleepMs(10);
  web_.Stop();
  balancer_.Stop();
}

void Cloud::SetFault(fakes::Fault f) {
  std::lock_guard<std::mutex> g(fault_mu_);
  fakes::ApplyFault(f, &relay_, &balancer_, balancer_.Port(), opt_.relay_host,
                    opt_.relay_named_port);
  state_.Event(std::string("fault: ") + fakes::FaultName(f));
}

// Polls the pieces and turns what changed into events and table entries.
void Cloud::Watch() {
  size_t seen_requests = 0, seen_regs = 0;
  while (!stop_) {
    WatchBalancer(&seen_requests);
    WatchRegistrations(&seen_regs);
    WatchConnections();
    SleepMs(100);
  }
}

void Cloud::WatchBalancer(size_t* seen) {
  std::vector<fakes::BalancerRequest> reqs = balancer_.ParsedRequests();
  std::vector<std::string> ids = balancer_.IssuedIds();
  size_t uuid_no = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const fakes::BalancerRequest& r = reqs[i];
    bool uuid = r.route == "uuid";
    std::string id = uuid && uuid_no < ids.size() ? ids[uuid_no] : "";
    if (uuid) ++uuid_no;
    if (i < *seen) continue;
    if (uuid) {
      state_.Event("balancer: new identifier " + id);
    } else if (r.route == "server") {
      state_.Event("balancer: device " + r.id + " (vendor " + r.vendor + ", model " + r.model +
                   ") sent to relay " + opt_.relay_host + ":" + std::to_string(named_relay_port()));
    } else {
      state_.Event("balancer: unknown request " + FirstLine(r.raw));
    }
  }
  *seen = reqs.size();
}

void Cloud::WatchRegistrations(size_t* seen) {
  std::vector<fakes::Registration> regs = relay_.History();
  for (size_t i = *seen; i < regs.size(); ++i) {
    const fakes::Registration& r = regs[i];
    std::shared_ptr<Chan> ch = AddChannel(r.cloudid);
    long n = 0;
    state_.Update(r.cloudid, [&](SimChannel& c) {
      c.uri = r.uri;
      c.login = r.login;
      c.password = r.password;
      c.model = r.model;
      c.vendor = r.vendor;
      c.devkey = r.devkey;
      c.register_text = r.raw;
      c.state = "registered";
      c.viewer_port = ch->viewer_port;
      c.last_change = ClockNow();
      n = ++c.registrations;
    });
    state_.Event("relay: " + r.cloudid + " registered (uri " + r.uri + ", registration " +
                 std::to_string(n) + ", connection #" + std::to_string(r.connection) + ")");
  }
  *seen = regs.size();
}

// Notices closed connections and "ok" replies.
void Cloud::WatchConnections() {
  std::vector<std::shared_ptr<Chan>> chans;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& kv : chans_) chans.push_back(kv.second);
  }
  long long now = fakes::MonoMs();
  for (auto& ch : chans) {
    std::lock_guard<std::mutex> g(ch->send_mu);
    int conn = relay_.CurrentConnection(ch->cloudid);
    SimChannel c;
    if (!state_.Find(ch->cloudid, &c)) continue;
    if (conn < 0 && c.state == "registered") {
      state_.Update(ch->cloudid, [](SimChannel& x) {
        x.state = "offline";
        x.last_change = ClockNow();
      });
      state_.Event("relay: " + ch->cloudid + " connection closed");
      continue;
    }
    if (conn < 0) continue;
    if (conn != ch->seen_conn) {
      ch->seen_conn = conn;
      ch->seen_oks = 0;
      ch->pending_since = 0;
    }
    long oks = relay_.OkReplies(conn);
    if (oks > ch->seen_oks) {
      long more = oks - ch->seen_oks;
      ch->seen_oks = oks;
      ch->pending_since = 0;
      state_.Update(ch->cloudid, [&](SimChannel& x) { x.keepalives += more; });
      state_.Event("relay: " + ch->cloudid + " answered the keep-alive with \"ok\"");
    } else if (ch->pending_since && now - ch->pending_since > opt_.ok_timeout_s * 1000LL) {
      ch->pending_since = 0;
      state_.Event("relay: " + ch->cloudid + " did not answer the keep-alive within " +
                   std::to_string(opt_.ok_timeout_s) + " s");
    }
  }
}

void Cloud::KeepAlives() {
  long long next = fakes::MonoMs() + opt_.keepalive_s * 1000LL;
  while (!stop_) {
    if (fakes::MonoMs() < next) {
      SleepMs(100);
      continue;
    }
    next = fakes::MonoMs() + opt_.keepalive_s * 1000LL;
    std::vector<std::shared_ptr<Chan>> chans;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& kv : chans_) chans.push_back(kv.second);
    }
    for (auto& ch : chans) {
      std::lock_guard<std::mutex> g(ch->send_mu);
      int conn = relay_.CurrentConnection(ch->cloudid);
      // One keep-alive at a time: the next goes out once the last was answered.
      if (conn < 0 || relay_.OkReplies(conn) < ch->sent[conn]) continue;
      if (relay_.SendOn(conn, fakes::kKeepAlivePacket)) {
        ch->sent[conn]++;
        if (!ch->pending_since) ch->pending_since = fakes::MonoMs();
      }
    }
  }
}

}  // namespace cloudsim
