#include "relays.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/sock.h"
#include "procstat.h"

namespace bench {

Relay::Relay(std::string name) : name_(std::move(name)) {}

Relay::~Relay() {
  if (cam_listen_ >= 0) close(cam_listen_);
}

bool Relay::Begin(std::string* err) {
  cam_port_ = 0;
  cam_listen_ = fakes::ListenLocal(&cam_port_);
  if (cam_listen_ < 0) *err = "cannot listen for the camera";
  return cam_listen_ >= 0;
}

void Relay::Close(std::vector<Link>* links) { CloseLinks(links); }

int Relay::AcceptCamera(const std::string& hello, int timeout_ms) {
  int fd = fakes::AcceptWithin(cam_listen_, timeout_ms);
  if (fd < 0 || hello.empty()) return fd;
  if (fakes::RecvWithin(fd, hello.size(), timeout_ms) != hello) {
    close(fd);
    return -1;
  }
  return fd;
}

double Relay::FirstByteMs(int cloud, const std::string& cmd, double t0) {
  if (cloud < 0) return -1;
  int cam = -1;
  if (fakes::SendEverything(cloud, cmd)) cam = AcceptCamera(cmd.substr(0, 1), 10000);
  double t1 = NowSec();
  close(cloud);
  if (cam < 0) return -1;
  close(cam);
  return (t1 - t0) * 1e3;
}

double Relay::ProbeThrough(int port) {
  double t0 = NowSec();
  return FirstByteMs(fakes::ConnectLocal(port), "D", t0);
}

bool Relay::WaitForwarding(int port, int tries) {
  for (int i = 0; i < tries; i++) {
    int c = fakes::ConnectLocal(port);
    if (c >= 0) {
      int cam = AcceptCamera("", 5000);
      close(c);
      if (cam >= 0) close(cam);
      return true;
    }
    SleepMs(10);
  }
  return false;
}

bool Relay::OpenThrough(int port, int k, std::vector<Link>* links, std::string* err) {
  for (int i = 0; i < k; i++) {
    Link l;
    l.cloud = fakes::ConnectLocal(port);
    l.camera = l.cloud < 0 ? -1 : AcceptCamera("", 5000);
    links->push_back(l);
    if (l.camera < 0) {
      *err = name_ + ": the relay did not connect";
      return false;
    }
  }
  return true;
}

// ---- direct: the harness's cloud end connects straight to its camera end.

namespace {

class Direct : public Relay {
 public:
  Direct() : Relay("direct") {}
  bool Open(int k, std::vector<Link>* links, std::string* err) override {
    return OpenThrough(cam_port_, k, links, err);
  }
  double StartLatency() override { return ProbeThrough(cam_port_); }
};

// ---- socat: one process per relay that opens both connections outward, as
// the service does. A second, forking socat listens for the start-latency probe.

class Socat : public Relay {
 public:
  explicit Socat(std::string dir) : Relay("socat"), dir_(std::move(dir)) {}
  ~Socat() override { End(); }
  bool Begin(std::string* err) override {
    if (!Relay::Begin(err)) return false;
    cloud_port_ = 0;
    cloud_listen_ = fakes::ListenLocal(&cloud_port_);
    int probe = 0;
    int fd = fakes::ListenLocal(&probe);
    close(fd);
    probe_port_ = probe;
    probe_ = SpawnLogged({"socat", "TCP-LISTEN:" + std::to_string(probe) +
                                       ",bind=127.0.0.1,reuseaddr,fork",
                          "TCP:127.0.0.1:" + std::to_string(cam_port_)},
                         dir_ + "/socat.log");
    if (cloud_listen_ < 0 || probe_.pid < 0) {
      *err = "cannot start socat";
      return false;
    }
    if (WaitForwarding(probe, 200)) return true;
    *err = "socat did not listen";
    return false;
  }
  void End() override {
    kt::Kill(probe_);
    if (cloud_listen_ >= 0) close(cloud_listen_);
    cloud_listen_ = -1;
  }
  bool Open(int k, std::vector<Link>* links, std::string* err) override {
    for (int i = 0; i < k; i++) {
      kt::Proc p = SpawnLogged({"socat", "TCP:127.0.0.1:" + std::to_string(cloud_port_),
                                "TCP:127.0.0.1:" + std::to_string(cam_port_)},
                               dir_ + "/socat.log");
      bool started = p.pid > 0;
      if (started) procs_.push_back(std::move(p));
      Link l;
      l.cloud = started ? fakes::AcceptWithin(cloud_listen_, 5000) : -1;
      l.camera = l.cloud >= 0 ? AcceptCamera("", 5000) : -1;
      links->push_back(l);
      if (l.camera < 0) {
        *err = "socat relay did not connect";
        return false;
      }
    }
    return true;
  }
  void Close(std::vector<Link>* links) override {
    CloseLinks(links);
    for (kt::Proc& p : procs_) kt::EndWithin(p, 3000);
    procs_.clear();
  }
  std::vector<pid_t> Pids() const override {
    std::vector<pid_t> pids;
    for (const kt::Proc& p : procs_) pids.push_back(p.pid);
    return pids;
  }
  double StartLatency() override { return ProbeThrough(probe_port_); }

 private:
  std::string dir_;
  int cloud_listen_ = -1;
  int cloud_port_ = 0;
  int probe_port_ = 0;
  kt::Proc probe_;
  std::vector<kt::Proc> procs_;
};

// ---- haproxy in TCP mode, Debian's defaults otherwise (threads: one per CPU).

class Haproxy : public Relay {
 public:
  explicit Haproxy(std::string dir) : Relay("haproxy"), dir_(std::move(dir)) {}
  ~Haproxy() override { End(); }
  bool Begin(std::string* err) override {
    if (!Relay::Begin(err)) return false;
    int fd = fakes::ListenLocal(&front_port_);
    close(fd);
    std::string cfg = dir_ + "/haproxy.cfg";
    FILE* f = fopen(cfg.c_str(), "w");
    if (f == nullptr) {
      *err = "cannot write haproxy.cfg";
      return false;
    }
    fprintf(f,
            "global\n  maxconn 4096\n"
            "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
            "  timeout server 60s\n"
            "frontend cloud\n  bind 127.0.0.1:%d\n  default_backend camera\n"
            "backend camera\n  server cam 127.0.0.1:%d\n",
            front_port_, cam_port_);
    fclose(f);
    proc_ = SpawnLogged({"haproxy", "-db", "-f", cfg}, dir_ + "/haproxy.log");
    if (proc_.pid > 0 && WaitForwarding(front_port_, 300)) return true;
    *err = "haproxy did not listen";
    return false;
  }
  void End() override {
    kt::Kill(proc_);
  }
  bool Open(int k, std::vector<Link>* links, std::string* err) override {
    return OpenThrough(front_port_, k, links, err);
  }
  std::vector<pid_t> Pids() const override { return {proc_.pid}; }
  double StartLatency() override { return ProbeThrough(front_port_); }

 private:
  std::string dir_;
  int front_port_ = 0;
  kt::Proc proc_;
};

}  // namespace

std::unique_ptr<Relay> MakeDirect() { return std::unique_ptr<Relay>(new Direct()); }
std::unique_ptr<Relay> MakeSocat(const std::string& dir) {
  return std::unique_ptr<Relay>(new Socat(dir));
}
std::unique_ptr<Relay> MakeHaproxy(const std::string& dir) {
  return std::unique_ptr<Relay>(new Haproxy(dir));
}

}  // namespace bench
