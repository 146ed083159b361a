// korvo under test, with the harness playing the cloud: the balancer of the
// cloud's side (korvo_fakes) and a relay server that keeps every registered
// channel ready for a start command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fakes/fake_balancer.h"
#include "procstat.h"
#include "relays.h"

namespace bench {

namespace {

const int kBalancerPort = 8111;
const char kDevLock[] = "/tmp/korvo-dev.lock";

// Reads one REGISTER message: "REGISTER=" and a one-line JSON object.
bool ReadRegister(int fd, int timeout_ms) {
  std::string got;
  double end = NowSec() + timeout_ms / 1e3;
  char buf[1024];
  while (NowSec() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, (size_t)n);
    if (got.compare(0, 9, "REGISTER=") == 0 && got.back() == '}') return true;
  }
  return false;
}

}  // namespace

struct KorvoRelay::Impl {
  fakes::FakeBalancer balancer;
  int relay_listen = -1;
  int relay_port = 0;
  std::thread acceptor;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> ready;  // registered channels waiting for the cloud
  int registrations = 0;
  double first_register = -1;

  void Run() {
    while (!stop) {
      int fd = Accept(relay_listen, 100);
      if (fd < 0) continue;
      if (!ReadRegister(fd, 5000)) {
        close(fd);
        continue;
      }
      double now = NowSec();
      std::lock_guard<std::mutex> g(mu);
      if (first_register < 0) first_register = now;
      registrations++;
      ready.push_back(fd);
      cv.notify_all();
    }
  }
};

KorvoRelay::KorvoRelay(KorvoConfig cfg) : Relay("korvo"), impl_(new Impl), cfg_(std::move(cfg)) {}

KorvoRelay::~KorvoRelay() { End(); }

bool KorvoRelay::Begin(std::string* err) {
  if (!Relay::Begin(err)) return false;
  // The service's lock file and the balancer port are global: other users of
  // the binary on this machine wait on the same dev lock.
  dev_lock_ = open(kDevLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (dev_lock_ < 0 || flock(dev_lock_, LOCK_EX) != 0) {
    *err = "cannot take the dev lock";
    return false;
  }
  impl_->relay_listen = Listen(&impl_->relay_port);
  std::string reply = fakes::BalancerServerReply("127.0.0.1", impl_->relay_port);
  bool up = false;
  for (int i = 0; i < 300 && !(up = impl_->balancer.Start(kBalancerPort, reply)); i++) SleepMs(100);
  if (!up || impl_->relay_listen < 0) {
    *err = "balancer port 8111 or relay port not available";
    return false;
  }
  impl_->acceptor = std::thread([this] { impl_->Run(); });

  std::string streams;
  for (int i = 0; i < cfg_.streams; i++) {
    if (i) streams += ",";
    streams += "rtsp://bench:pw@127.0.0.1:" + std::to_string(cam_port_) + "/bench/" +
               std::to_string(i);
  }
  double t0 = NowSec();
  pid_ = SpawnLogged({cfg_.binary, "-sleep=0", "-mac_string=benchmark01", "-enable_http=0",
                      "-config_dir=" + cfg_.work_dir + "/", "-streams=" + streams},
                     cfg_.work_dir + "/korvo.log");
  if (pid_ < 0) {
    *err = "cannot start " + cfg_.binary;
    return false;
  }
  std::unique_lock<std::mutex> g(impl_->mu);
  double deadline = t0 + 30;
  while (impl_->registrations < cfg_.streams && NowSec() < deadline) {
    impl_->cv.wait_for(g, std::chrono::milliseconds(100));
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      *err = "korvo exited during start-up (see " + cfg_.work_dir + "/korvo.log)";
      return false;
    }
  }
  if (impl_->registrations < cfg_.streams) {
    *err = "only " + std::to_string(impl_->registrations) + " of " +
           std::to_string(cfg_.streams) + " channels registered";
    return false;
  }
  startup_ms_ = (impl_->first_register - t0) * 1e3;
  return true;
}

void KorvoRelay::End() {
  if (pid_ > 0) KillReap(pid_);
  pid_ = -1;
  impl_->stop = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  for (int fd : impl_->ready) close(fd);
  impl_->ready.clear();
  impl_->balancer.Stop();
  if (impl_->relay_listen >= 0) close(impl_->relay_listen);
  impl_->relay_listen = -1;
  if (dev_lock_ >= 0) close(dev_lock_);  // releases the flock
  dev_lock_ = -1;
}

std::vector<pid_t> KorvoRelay::Pids() const { return {pid_}; }

// A registered channel whose connection is still open; -1 after timeout_ms.
int KorvoRelay::TakeChannel(int timeout_ms) {
  std::unique_lock<std::mutex> g(impl_->mu);
  double deadline = NowSec() + timeout_ms / 1e3;
  for (;;) {
    while (!impl_->ready.empty()) {
      int fd = impl_->ready.front();
      impl_->ready.pop_front();
      // The service sends nothing after REGISTER: readable means closed.
      pollfd p = {fd, POLLIN | POLLRDHUP, 0};
      if (poll(&p, 1, 0) == 0) return fd;
      close(fd);
    }
    if (NowSec() >= deadline) return -1;
    impl_->cv.wait_for(g, std::chrono::milliseconds(100));
  }
}

std::string KorvoRelay::StartCommand(int n) const {
  return "DESCRIBE rtsp://127.0.0.1:" + std::to_string(cam_port_) + "/bench/" +
         std::to_string(n) + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";
}

bool KorvoRelay::Open(int k, std::vector<Link>* links, std::string* err) {
  for (int i = 0; i < k; i++) {
    Link l;
    l.cloud = TakeChannel(10000);
    std::string cmd = StartCommand(started_++);
    if (l.cloud >= 0 && SendFully(l.cloud, cmd.data(), cmd.size()))
      l.camera = AcceptCamera(cmd, 10000);
    links->push_back(l);
    if (l.camera < 0) {
      *err = "korvo relay did not start";
      return false;
    }
  }
  return true;
}

double KorvoRelay::StartLatency() {
  int cloud = TakeChannel(10000);
  if (cloud < 0) return -1;
  std::string cmd = StartCommand(started_++);
  double t0 = NowSec();
  int cam = -1;
  if (SendFully(cloud, cmd.data(), cmd.size())) cam = AcceptCamera(cmd.substr(0, 1), 10000);
  double t1 = NowSec();
  close(cloud);
  if (cam < 0) return -1;
  close(cam);
  return (t1 - t0) * 1e3;
}

}  // namespace bench
