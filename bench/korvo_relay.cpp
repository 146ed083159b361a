// korvo under test, with the harness playing the cloud through korvo_fakes:
// the balancer and the relay server, which keeps every registered channel
// ready for a start command.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/fake_balancer.h"
#include "fakes/fake_relay.h"
#include "procstat.h"
#include "relays.h"

namespace bench {

namespace {

// The balancer port compiled into the service (the build's KORVO_API_PORT).
const int kBalancerPort = KORVO_BENCH_API_PORT;
const char kCloudId[] = "benchmark01";

std::string ChannelId(int n) { return std::string(kCloudId) + "/" + std::to_string(n + 1); }

}  // namespace

struct KorvoRelay::Impl {
  fakes::FakeBalancer balancer;
  fakes::FakeRelay relay;
  int next = 0;  // the channel that starts the next relay
};

KorvoRelay::KorvoRelay(KorvoConfig cfg) : Relay("korvo"), impl_(new Impl), cfg_(std::move(cfg)) {}

KorvoRelay::~KorvoRelay() { End(); }

bool KorvoRelay::Begin(std::string* err) {
  if (!Relay::Begin(err)) return false;
  if (!impl_->relay.Start(0)) {
    *err = "cannot start the relay server";
    return false;
  }
  std::string reply = fakes::BalancerServerReply("127.0.0.1", impl_->relay.port());
  bool up = false;
  for (int i = 0; i < 300 && !(up = impl_->balancer.Start(kBalancerPort, reply)); i++) SleepMs(100);
  if (!up) {
    *err = "balancer port 8111 not available";
    return false;
  }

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
    std::vector<std::string> argv = {cfg_.binary, "-sleep=0",
                                     std::string("-mac_string=") + kCloudId, "-enable_http=0",
                                     "-config_dir=" + cfg_.work_dir + "/", "-streams=" + streams};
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
  impl_->relay.Stop();
  impl_->balancer.Stop();
}

std::vector<pid_t> KorvoRelay::Pids() const { return {proc_.pid}; }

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
