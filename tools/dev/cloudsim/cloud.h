// The simulated cloud: the balancer and the relay server of the cloud's side
// (korvo_fakes), the viewer ports, and the add-camera web port, all on
// 127.0.0.1, with what happens printed and kept in a SimState.
//
// Viewers: every channel gets a port of its own when it first registers:
// channel n (cloudid "<device>/<n>") gets the viewer base port + n - 1 when
// that is free, otherwise the next free one from the base upward. An
// RTSP client connects there with the camera's own path, for example
// rtsp://127.0.0.1:9554/live; its first request goes to the device as the
// start command on the channel's connection, unchanged, and then bytes pass
// both ways unchanged. The camera's RTSP server therefore sees the path it
// serves. One viewer at a time per channel: a second one waits until the
// channel has registered again.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloudsim/state.h"
#include "cloudsim/web.h"
#include "fakes/fake_balancer.h"
#include "fakes/fake_relay.h"
#include "fakes/faults.h"

namespace cloudsim {

struct SimOptions {
  int balancer_port = 8111;
  int relay_port = 5511;
  int web_port = 8090;
  int viewer_port = 9554;    // first channel's viewer port; 0 = free ports
  int keepalive_s = 15;      // seconds between keep-alive packets
  fakes::Fault fault = fakes::Fault::kNone;  // the fault from the start
  int ok_timeout_s = 5;      // a keep-alive not answered by then is reported
  int viewer_wait_s = 15;    // how long a viewer waits for the channel
  std::string relay_host = "127.0.0.1";  // what the balancer names
  int relay_named_port = 0;  // the relay port the balancer names; 0: relay_port
                             // (another: a TLS terminator's in front of it)
};

class Cloud {
 public:
  explicit Cloud(const SimOptions& o);
  ~Cloud() { Stop(); }
  // Starts every piece; false (with a message on stderr) when a port is taken.
  bool Start();
  void Stop();
  SimState& state() { return state_; }
  // Makes the cloud sick in one of the ways of fakes::Fault, or healthy
  // again (kNone); told as an event.
  void SetFault(fakes::Fault f);
  int web_port() const { return web_.Port(); }
  int balancer_port() const { return balancer_.Port(); }
  int relay_port() const { return relay_.port(); }
  // The relay port the balancer names.
  int named_relay_port() const {
    return opt_.relay_named_port != 0 ? opt_.relay_named_port : relay_.port();
  }

 private:
  // What the simulator keeps per channel beside SimState.
  struct Chan {
    std::string cloudid;
    std::mutex send_mu;  // keep-alives and the start command never interleave
    std::map<int, long> sent;  // keep-alives sent, per connection id
    long seen_oks = 0;
    int seen_conn = -1;
    long long pending_since = 0;  // MonoMs of an unanswered keep-alive, 0 = none
    int listen_fd = -1;
    int viewer_port = 0;
    std::thread acceptor;
  };

  void Watch();
  void WatchBalancer(size_t* seen);
  void WatchRegistrations(size_t* seen);
  void WatchConnections();
  void KeepAlives();
  std::shared_ptr<Chan> AddChannel(const std::string& cloudid);
  int OpenViewerPort(const std::string& cloudid, int* port);
  void AcceptViewers(std::shared_ptr<Chan> ch);
  void ServeViewer(std::shared_ptr<Chan> ch, int vfd);
  void Track(int a, int b, bool on);
  int TakeForStart(Chan& ch);
  void Pump(const std::string& cloudid, int from, int to, bool to_viewer);

  SimOptions opt_;
  SimState state_;
  WebServer web_;
  fakes::FakeBalancer balancer_;
  fakes::FakeRelay relay_;
  std::atomic<bool> stop_{true};
  std::mutex mu_;  // chans_, next_viewer_port_
  std::map<std::string, std::shared_ptr<Chan>> chans_;
  std::set<int> claimed_ports_;  // viewer ports given out or found taken
  std::vector<int> live_fds_;  // sockets of running viewer relays
  std::atomic<int> viewer_threads_{0};
  std::thread watcher_, keepalive_;
  std::mutex fault_mu_;  // one switch at a time
};

}  // namespace cloudsim
