// The cloud's relay server, as far as a device's channels see it: it accepts
// channel connections on 127.0.0.1, reads each one's "REGISTER=" message,
// keeps a table of registered channels by cloudid, sends keep-alive packets,
// counts the "ok" replies, and starts sessions (a start command on a channel's
// connection, which then belongs to the caller or is relayed to another
// socket). Part of the cloud's side; shares no code with the service.
//
// Thread-safe: every public member may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/sock.h"  // MonoMs: the clock of every time the fakes report

namespace fakes {

// The relay server's keep-alive packet and the device's answer to it, as the
// cloud sends and counts them (the service's side: channel/chloop.cpp). The
// simulator sends and counts through these.
extern const char kKeepAlivePacket[];  // "\r\n\r\n"
extern const char kKeepAliveReply[];   // "ok"

// One "REGISTER=" message and its fields.
struct Registration {
  std::string raw;  // the whole message, as received
  std::string cloudid, login, password, uri, model, vendor, devkey;
  int connection = -1;  // id of the connection it came on
};

// Parses "REGISTER={"cloudid":"..","login":"..","password":"..","uri":"..",
// "model":"..","vendor":"..","devkey":".."}" (keys in this order, values
// unescaped, nothing after the closing brace). False when msg is not that.
bool ParseRegister(const std::string& msg, Registration* out);

// What the server does with each accepted connection.
enum class RelayMode {
  kRegister,     // read the REGISTER message and keep the connection (normal)
  kCloseAtOnce,  // close every connection right after accepting it
  kHoldSilent,   // keep every connection open, read nothing, never register it
  kReadThenClose,  // read the REGISTER message, then close the connection
  kBadHello,       // read the REGISTER message, answer with a bad message, close
  kStartThenClose,      // read the REGISTER message, send kSickStartCommand, close
  kKeepAliveThenClose,  // read the REGISTER message, send a keep-alive packet, close
  kKeepAliveThenReset,  // the same, then reset the connection (RST) instead
  kStartAndHold,  // read the REGISTER message, send kSickStartCommand and keep the
                  // connection (a session, never registered) until the device ends it
};

// The start command the sick modes send: a viewer's first request.
extern const char kSickStartCommand[];

class FakeRelay {
 public:
  FakeRelay() = default;
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // Listens on 127.0.0.1:port (0 = a free port). False when it cannot bind.
  // May be called again after Stop (the same port then comes back up);
  // counters and history are kept across Stop/Start. The port stays held
  // while stopped (connections are refused) until the relay is destroyed.
  bool Start(int port = 0);
  // Closes the listening socket and every connection it still owns, ends
  // every thread (sessions included). Taken connections belong to their taker.
  void Stop();
  int port() const { return port_; }

  void SetMode(RelayMode m);
  RelayMode Mode() const;
  // True between Start and Stop.
  bool Running() const { return !stop_; }
  // Sends packet to every registered connection every interval_ms; 0 = never.
  void SetKeepAlive(int interval_ms, const std::string& packet = kKeepAlivePacket);

  // --- what happened (for assertions) ---
  int Connections() const;                        // accepted since construction
  std::vector<long long> ConnectionTimes() const; // MonoMs() of each accept
  int Registrations() const;                      // REGISTER messages, all channels
  int Registrations(const std::string& cloudid) const;
  std::vector<Registration> History() const;      // every registration, in order
  std::vector<std::string> Channels() const;      // cloudids with a live connection
  // Id of the channel's live registered connection, or -1.
  int CurrentConnection(const std::string& cloudid) const;
  // Connections since connection id `from`, by the cloudid of their REGISTER
  // message (read, or for kCloseAtOnce seen already waiting at the accept
  // without being taken; connections whose message was not seen are left out).
  std::map<std::string, int> ConnectionsByChannel(int from) const;
  // Channels whose live registered connection answered a keep-alive.
  int AnsweredChannels() const;
  // Bytes a connection sent after its REGISTER message (kept for every open
  // connection and the last 256 ended ones, as are the two below).
  std::string Received(int connection) const;
  // Number of "ok" replies counted on a connection.
  int OkReplies(int connection) const;
  // True once the device closed the connection (or it broke).
  bool Closed(int connection) const;

  // --- waiting (all return false on timeout) ---
  bool WaitConnections(int n, int timeout_ms) const;
  // Until cloudid has registered at least n times in total and is live.
  bool WaitRegistrations(const std::string& cloudid, int n, int timeout_ms) const;
  // Until cloudid is registered on a connection accepted at least age_ms ago.
  bool WaitAged(const std::string& cloudid, int age_ms, int timeout_ms) const;
  // Until the connection has sent at least bytes.size() bytes after its
  // REGISTER; true when what it sent begins with exactly bytes.
  bool WaitReceived(int connection, const std::string& bytes, int timeout_ms) const;
  bool WaitClosed(int connection, int timeout_ms) const;

  // --- acting on a channel ---
  // Sends bytes on the channel's live connection. False when none or it fails.
  bool Send(const std::string& cloudid, const std::string& bytes);
  bool SendOn(int connection, const std::string& bytes);
  // Waits for the channel to be registered, stops watching its connection
  // and hands the socket to the caller, who must close it. -1 on timeout.
  int TakeConnection(const std::string& cloudid, int timeout_ms);
  // TakeConnection, then sends start_command on it. -1 on timeout or failure.
  int StartSession(const std::string& cloudid, const std::string& start_command,
                   int timeout_ms);
  // StartSession, then relays bytes between the channel and peer_fd both
  // ways until either side stops; then both sockets are closed. Takes
  // ownership of peer_fd even on failure (closes it). False on failure.
  bool RelaySession(const std::string& cloudid, const std::string& start_command,
                    int peer_fd, int timeout_ms);
  int ActiveSessions() const;

 private:
  struct Conn;
  void AcceptLoop();
  void ReadLoop(std::shared_ptr<Conn> c);
  bool ReadRegister(const std::shared_ptr<Conn>& c);
  bool Answer(const std::shared_ptr<Conn>& c);
  void Ended(const std::shared_ptr<Conn>& c);
  void KeepAliveLoop();
  void PumpSession(int a, int b);
  std::shared_ptr<Conn> Find(int connection) const;
  void ThreadDone();
  void Spawn(std::function<void()> body);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int listen_fd_ = -1;
  int reserve_fd_ = -1;  // holds port_ from the first Start to destruction
  int port_ = 0;
  RelayMode mode_ = RelayMode::kRegister;
  int keepalive_ms_ = 0;
  std::string keepalive_packet_ = kKeepAlivePacket;
  std::atomic<bool> stop_{true};
  std::thread accept_thread_;
  std::thread keepalive_thread_;
  int live_threads_ = 0;  // connection readers and session pumps
  int sessions_ = 0;
  int next_id_ = 0;
  std::vector<long long> accept_times_;
  std::vector<std::string> conn_channel_;  // cloudid by connection id, "" unknown
  std::vector<Registration> history_;
  std::map<std::string, int> registered_;         // cloudid -> live connection id
  // Every open connection and the last kKeptEnded ended ones, by id; keep-
  // alives reach every registered one, however many there are.
  std::map<int, std::shared_ptr<Conn>> conns_;
  std::deque<int> ended_;                         // ended connections, oldest first
  std::vector<int> session_fds_;                  // sockets of running sessions
};

}  // namespace fakes
