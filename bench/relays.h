// The relays under test, each set up the way an integrator would run it:
// direct (no relay), socat, haproxy in TCP mode, and korvo itself.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testkit/spawn.h"

#include "pump.h"

namespace bench {

class Relay {
 public:
  explicit Relay(std::string name);
  virtual ~Relay();
  const std::string& Name() const { return name_; }
  // Starts whatever lives across relays (a daemon, the service). false + *err
  // when it cannot.
  virtual bool Begin(std::string* err);
  virtual void End() {}
  // Sets up k relays and returns the harness's ends of each.
  virtual bool Open(int k, std::vector<Link>* links, std::string* err) = 0;
  // Closes the harness's ends and lets the relays finish.
  virtual void Close(std::vector<Link>* links);
  // Processes whose CPU time and memory are the relay's (none for direct).
  virtual std::vector<pid_t> Pids() const { return {}; }
  // One sample, in milliseconds, of the moment the cloud asks for a stream to
  // the moment its first byte arrives at the camera; -1 on failure.
  virtual double StartLatency() = 0;

 protected:
  // Accepts a camera connection and checks it carries `hello` first.
  int AcceptCamera(const std::string& hello, int timeout_ms);
  // The start latency of one relay whose cloud end is `cloud` (-1: failed
  // before): cmd sent, until its first byte arrives at the camera, timed from
  // t0 (NowSec); both ends closed. Milliseconds, or -1.
  double FirstByteMs(int cloud, const std::string& cmd, double t0);
  // The same through a relay that listens on port: timed from the connect.
  double ProbeThrough(int port);
  // Waits up to tries x 10 ms until a relay listens on port and forwards to
  // the camera (that connection dropped); false when it never did.
  bool WaitForwarding(int port, int tries);
  // Opens k links through the relay that listens on port.
  bool OpenThrough(int port, int k, std::vector<Link>* links, std::string* err);
  std::string name_;
  int cam_listen_ = -1;
  int cam_port_ = 0;
};

struct KorvoConfig {
  std::string binary;     // the service binary
  std::string work_dir;   // its config directory and log
  int streams = 16;       // channels it registers
  std::vector<std::string> extra_args;  // more command-line options
  std::vector<std::string> launcher;    // words before the binary (an emulator)
  // The cloud link inside TLS: haproxy holding this PEM (certificate and key)
  // in front of the balancer and the relay server, which stay plain. "" = plain.
  std::string tls_pem;
  // With tls_pem: the device's TLS is a stunnel client beside a plain korvo
  // (the pair an integrator can build today), which checks the server's
  // certificate against tls_pem's; else korvo's own (a build with its pin).
  bool stunnel = false;
};

std::unique_ptr<Relay> MakeDirect();
std::unique_ptr<Relay> MakeSocat(const std::string& work_dir);
std::unique_ptr<Relay> MakeHaproxy(const std::string& work_dir);

// korvo as it runs on a device: the cloud's balancer (korvo_fakes) on
// 127.0.0.1 and the build's API port names the cloud's relay server
// (korvo_fakes), the channels register there, and each relay starts with a
// start command. The benchmark runs in namespaces of its own (bench/run.sh),
// so the service's lock file and the balancer port are its alone.
class KorvoRelay : public Relay {
 public:
  explicit KorvoRelay(KorvoConfig cfg);
  ~KorvoRelay() override;
  bool Begin(std::string* err) override;
  void End() override;
  bool Open(int k, std::vector<Link>* links, std::string* err) override;
  std::vector<pid_t> Pids() const override;
  double StartLatency() override;
  // Process start to the first REGISTER at the relay server, in ms.
  double StartupMs() const { return startup_ms_; }
  pid_t Pid() const { return proc_.pid; }
  // The relay server goes away for down_ms and comes back on its port (a
  // terminator in front stays up). Seconds from its return until every
  // channel registered again (-1: not within 60 s). From the stop until
  // then, at the terminator: *handshakes full TLS handshakes, *sessions TLS
  // connections, resumed ones too (each -1 without a terminator).
  double RestartRelay(int down_ms, long* handshakes, long* sessions);

 private:
  int StartChannel(std::string* cmd);
  std::string StartCommand(int n) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  KorvoConfig cfg_;
  kt::Proc proc_;
  double startup_ms_ = -1;
  int started_ = 0;
};

}  // namespace bench
