// korvo under test, with the harness playing the cloud through korvo_fakes:
// the balancer and the relay server, which keeps every registered channel
// ready for a start command.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/fake_balancer.h"
#include "fakes/fake_relay.h"
#include "fakes/sock.h"
#include "procstat.h"
#include "relays.h"

namespace bench {

namespace {

// The balancer port compiled into the service (the build's KORVO_API_PORT).
const int kBalancerPort = KORVO_BENCH_API_PORT;
const char kCloudId[] = "benchmark01";

std::string ChannelId(int n) { return std::string(kCloudId) + "/" + std::to_string(n + 1); }

// A free port on 127.0.0.1 (bound and let go).
int PickPort() {
  int port = 0;
  int fd = fakes::ListenLocal(&port);
  if (fd >= 0) close(fd);
  return port;
}

bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = fputs(text.c_str(), f) >= 0;
  return fclose(f) == 0 && ok;
}

// Waits until something listens on port (tries x 10 ms).
bool Listening(int port, int tries) {
  for (int i = 0; i < tries; i++) {
    int fd = fakes::ConnectLocal(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    SleepMs(10);
  }
  return false;
}

}  // namespace

struct KorvoRelay::Impl {
  fakes::FakeBalancer balancer;
  fakes::FakeRelay relay;
  int next = 0;  // the channel that starts the next relay
  kt::Proc haproxy, stunnel;
  int stats_port = 0;  // haproxy's statistics

  // The cloud's terminator: TLS on each front port, the bytes inside passed
  // to the plain back port.
  bool StartHaproxy(const KorvoConfig& c, const std::vector<std::pair<int, int>>& routes,
                    std::string* err) {
    stats_port = PickPort();
    std::string cfg = "global\n  maxconn 4096\n  stats socket ipv4@127.0.0.1:" +
                      std::to_string(stats_port) +
                      " level user\n"
                      "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n"
                      "  timeout server 1h\n";
    for (size_t i = 0; i < routes.size(); i++)
      cfg += "frontend f" + std::to_string(i) + "\n  bind 127.0.0.1:" +
             std::to_string(routes[i].first) + " ssl crt " + c.tls_pem +
             " ssl-min-ver TLSv1.2\n  default_backend b" + std::to_string(i) + "\nbackend b" +
             std::to_string(i) + "\n  server s 127.0.0.1:" + std::to_string(routes[i].second) +
             "\n";
    if (!WriteText(c.work_dir + "/haproxy.cfg", cfg)) {
      *err = "cannot write haproxy.cfg";
      return false;
    }
    haproxy = SpawnLogged({"haproxy", "-db", "-f", c.work_dir + "/haproxy.cfg"},
                          c.work_dir + "/haproxy.log");
    for (const auto& r : routes)
      if (haproxy.pid < 0 || !Listening(r.first, 500)) {
        *err = "haproxy did not listen (see " + c.work_dir + "/haproxy.log)";
        return false;
      }
    return true;
  }

  // The device's TLS client beside plain korvo: plain in on each front
  // port, TLS out to the terminator's port, the server's certificate checked
  // against the one it must hold (stunnel's form of a pin).
  bool StartStunnel(const KorvoConfig& c, const std::vector<std::pair<int, int>>& routes,
                    std::string* err) {
    std::string cfg = "foreground = yes\npid =\n";
    for (size_t i = 0; i < routes.size(); i++)
      cfg += "[s" + std::to_string(i) + "]\nclient = yes\naccept = 127.0.0.1:" +
             std::to_string(routes[i].first) + "\nconnect = 127.0.0.1:" +
             std::to_string(routes[i].second) + "\nverifyPeer = yes\nCAfile = " + c.tls_pem +
             "\nsslVersionMin = TLSv1.2\n";
    if (!WriteText(c.work_dir + "/stunnel.conf", cfg)) {
      *err = "cannot write stunnel.conf";
      return false;
    }
    stunnel = SpawnLogged({"stunnel4", c.work_dir + "/stunnel.conf"}, c.work_dir + "/stunnel.log");
    for (const auto& r : routes)
      if (stunnel.pid < 0 || !Listening(r.first, 500)) {
        *err = "stunnel did not listen (see " + c.work_dir + "/stunnel.log)";
        return false;
      }
    return true;
  }

  // The balancer on the build's port and the relay server, with TLS as c says.
  bool StartCloud(const KorvoConfig& c, std::string* err) {
    if (!relay.Start(0)) {
      *err = "cannot start the relay server";
      return false;
    }
    int balancer_port = kBalancerPort, named_relay = relay.port();
    if (!c.tls_pem.empty()) {
      balancer_port = PickPort();
      int tls_balancer = c.stunnel ? PickPort() : kBalancerPort, tls_relay = PickPort();
      if (!StartHaproxy(c, {{tls_balancer, balancer_port}, {tls_relay, relay.port()}}, err))
        return false;
      named_relay = tls_relay;
      if (c.stunnel) {
        named_relay = PickPort();
        if (!StartStunnel(c, {{kBalancerPort, tls_balancer}, {named_relay, tls_relay}}, err))
          return false;
      }
    }
    std::string reply = fakes::BalancerServerReply("127.0.0.1", named_relay);
    bool up = false;
    for (int i = 0; i < 300 && !(up = balancer.Start(balancer_port, reply)); i++) SleepMs(100);
    if (!up) *err = "balancer port " + std::to_string(balancer_port) + " not available";
    return up;
  }

  // A counter of haproxy's "show info"; -1 unreadable. CumConns counts every
  // connection accepted (this query's too), CumSslConns the full TLS
  // handshakes (a resumed session is not one).
  long Info(const std::string& field) const {
    int fd = stats_port > 0 ? fakes::ConnectLocal(stats_port) : -1;
    if (fd < 0) return -1;
    std::string text;
    if (fakes::SendEverything(fd, "show info\n")) {
      for (std::string part; !(part = fakes::RecvSomeWithin(fd, 65536, 3000)).empty();)
        text += part;
    }
    close(fd);
    std::string key = "\n" + field + ": ";
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : atol(text.c_str() + at + key.size());
  }

  void Stop() {
    kt::Kill(stunnel);
    kt::Kill(haproxy);
    relay.Stop();
    balancer.Stop();
  }
};

KorvoRelay::KorvoRelay(KorvoConfig cfg) : Relay("korvo"), impl_(new Impl), cfg_(std::move(cfg)) {}

KorvoRelay::~KorvoRelay() { End(); }

bool KorvoRelay::Begin(std::string* err) {
  if (!Relay::Begin(err)) return false;
  if (!impl_->StartCloud(cfg_, err)) return false;

  std::string streams;
  for (int i = 0; i < cfg_.streams; i++) {
    if (i) streams += ",";
    streams += "rtsp://bench:pw@127.0.0.1:" + std::to_string(cam_port_) + "/bench/" +
               std::to_string(i);
  }
  // A service started by someone who skipped the dev lock holds the
  // service's own lock for a while: wait for it rather than fail.
  double t0 = 0;
  bool first = false;
  for (int attempt = 0; attempt < 60 && !first; attempt++) {
    if (attempt > 0) SleepMs(1000);
    t0 = NowSec();
    std::vector<std::string> argv = cfg_.launcher;
    argv.insert(argv.end(), {cfg_.binary, "-sleep=0",
                                     std::string("-mac_string=") + kCloudId, "-enable_http=0",
                                     "-config_dir=" + cfg_.work_dir + "/", "-streams=" + streams});
    argv.insert(argv.end(), cfg_.extra_args.begin(), cfg_.extra_args.end());
    proc_ = SpawnLogged(argv, cfg_.work_dir + "/korvo.log");
    if (proc_.pid < 0) {
      *err = "cannot start " + cfg_.binary;
      return false;
    }
    // Channel 1 starts first, so its REGISTER is the service's first.
    double deadline = t0 + 30;
    while (!(first = impl_->relay.WaitRegistrations(ChannelId(0), 1, 20)) && NowSec() < deadline) {
      if (kt::WaitExit(proc_, 0) >= 0) break;
    }
    if (proc_.reaped) continue;
    if (!first) {
      *err = "korvo did not register within 30 s";
      return false;
    }
  }
  if (!first) {
    *err = "korvo kept exiting at start-up (see " + cfg_.work_dir + "/korvo.log)";
    return false;
  }
  startup_ms_ = (NowSec() - t0) * 1e3;
  if (!impl_->relay.WaitConnections(cfg_.streams, 30000)) {
    *err = "channels did not register";
    return false;
  }
  for (int i = 0; i < cfg_.streams; i++) {
    if (!impl_->relay.WaitRegistrations(ChannelId(i), 1, 10000)) {
      *err = "only " + std::to_string(impl_->relay.Registrations()) + " of " +
             std::to_string(cfg_.streams) + " channels registered";
      return false;
    }
  }
  return true;
}

void KorvoRelay::End() {
  kt::Kill(proc_);
  impl_->Stop();
}

// The device's processes: the service, and the stunnel beside it.
std::vector<pid_t> KorvoRelay::Pids() const {
  if (impl_->stunnel.pid > 0) return {proc_.pid, impl_->stunnel.pid};
  return {proc_.pid};
}

double KorvoRelay::RestartRelay(int down_ms, long* handshakes, long* sessions) {
  std::vector<int> before;
  for (int i = 0; i < cfg_.streams; i++) before.push_back(impl_->relay.Registrations(ChannelId(i)));
  int port = impl_->relay.port();
  long h0 = impl_->Info("CumSslConns"), c0 = impl_->Info("CumConns");
  impl_->relay.Stop();
  SleepMs(down_ms);
  if (!impl_->relay.Start(port)) return -1;
  double t0 = NowSec();
  for (int i = 0; i < cfg_.streams; i++) {
    int left = (int)((t0 + 60 - NowSec()) * 1e3);
    if (left <= 0 || !impl_->relay.WaitRegistrations(ChannelId(i), before[i] + 1, left)) return -1;
  }
  double took = NowSec() - t0;
  long h1 = impl_->Info("CumSslConns"), c1 = impl_->Info("CumConns");
  *handshakes = h0 < 0 || h1 < 0 ? -1 : h1 - h0;
  *sessions = c0 < 0 || c1 < 0 ? -1 : c1 - c0 - 1;  // less the second query
  return took;
}

// Sends a start command on the next registered channel (in turn, so each has
// re-registered long before its next relay); returns the channel's connection.
int KorvoRelay::StartChannel(std::string* cmd) {
  int n = impl_->next;
  impl_->next = (n + 1) % cfg_.streams;
  *cmd = StartCommand(started_++);
  return impl_->relay.StartSession(ChannelId(n), *cmd, 10000);
}

std::string KorvoRelay::StartCommand(int n) const {
  return "DESCRIBE rtsp://127.0.0.1:" + std::to_string(cam_port_) + "/bench/" +
         std::to_string(n) + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";
}

bool KorvoRelay::Open(int k, std::vector<Link>* links, std::string* err) {
  for (int i = 0; i < k; i++) {
    Link l;
    std::string cmd;
    l.cloud = StartChannel(&cmd);
    if (l.cloud >= 0) l.camera = AcceptCamera(cmd, 10000);
    links->push_back(l);
    if (l.camera < 0) {
      *err = "korvo relay did not start";
      return false;
    }
  }
  return true;
}

double KorvoRelay::StartLatency() {
  std::string cmd = StartCommand(started_++);
  int n = impl_->next;
  impl_->next = (n + 1) % cfg_.streams;
  int cloud = impl_->relay.TakeConnection(ChannelId(n), 10000);
  return FirstByteMs(cloud, cmd, NowSec());
}

}  // namespace bench
