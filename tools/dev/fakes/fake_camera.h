// A camera's RTSP port, as far as the relay sees it: it accepts connections
// on 127.0.0.1, records what each one receives (the first bytes are the
// cloud's start command), and answers as its mode says. Part of the cloud's
// side of the tests; shares no code with the service.
//
// Thread-safe: every public member may be called from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

enum class CameraMode {
  kRecord,      // read and record everything; send only what the test sends
  kEcho,        // send back every byte received, in order
  kCloseAtOnce, // close every connection right after accepting it
  kHandOver,    // hand every accepted socket to TakeConnection()
};

struct CameraOptions {
  CameraMode mode = CameraMode::kRecord;
  // Sent once, right after the first bytes of a connection arrive (record and
  // echo modes; in echo mode before the echo of those bytes).
  std::string reply;
  // SO_RCVBUF for accepted sockets, set on the listening socket so that it is
  // in force from the handshake on; 0 = the system's default.
  int rcvbuf = 0;
  // At most this many bytes per receive; 0 = 64 KiB.
  size_t read_chunk = 0;
  // Pause after every receive, in milliseconds (a slow reader).
  int read_delay_ms = 0;
  // How many received bytes are kept per connection (the digest and the count
  // cover everything).
  size_t keep_bytes = 64u << 20;
};

// 64-bit FNV-1a, continued from h (start with kFnvStart).
const uint64_t kFnvStart = 1469598103934665603ULL;
uint64_t Fnv1a(const void* data, size_t len, uint64_t h = kFnvStart);

class FakeCamera {
 public:
  FakeCamera() = default;
  ~FakeCamera() { Stop(); }
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  // Listens on 127.0.0.1:port (0 = a free port). False when it cannot bind.
  bool Start(const CameraOptions& o = CameraOptions(), int port = 0);
  // Closes the listening socket and every connection it still owns.
  void Stop();
  int port() const { return port_; }
  void SetOptions(const CameraOptions& o);  // applies to later connections

  int Connections() const;  // accepted so far; connections are numbered from 0
  bool WaitConnections(int n, int timeout_ms) const;

  // What connection conn received: kept bytes, total count, digest of all.
  std::string Received(int conn) const;
  uint64_t ReceivedCount(int conn) const;
  uint64_t ReceivedDigest(int conn) const;
  // Waits until conn is accepted and received at least n bytes (true), or
  // the timeout passed or the connection ended first (false).
  bool WaitReceived(int conn, uint64_t n, int timeout_ms) const;
  // True once the peer (the relay) closed conn or it broke.
  bool PeerClosed(int conn) const;
  bool WaitPeerClosed(int conn, int timeout_ms) const;  // waits for the accept too
  // MonoMs() when the peer closed conn; 0 while it is open.
  long long PeerClosedAt(int conn) const;

  // Sends bytes on conn. False when it is closed or the send fails.
  bool Send(int conn, const std::string& bytes);
  // Closes conn from the camera's side (both directions).
  void Close(int conn);

  // kHandOver: the next accepted socket, owned by the caller; -1 on timeout.
  int TakeConnection(int timeout_ms);

 private:
  struct Conn;
  void AcceptLoop();
  void ReadLoop(std::shared_ptr<Conn> c, CameraOptions o);
  std::shared_ptr<Conn> Get(int conn) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  CameraOptions opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{true};
  std::thread accept_thread_;
  int live_threads_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::deque<int> handed_;  // kHandOver sockets not yet taken
};

}  // namespace fakes
