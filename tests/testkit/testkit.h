// Shared helpers for tests: the service binary as a subprocess (the
// launcher, testkit/spawn.h), loopback sockets and temporary directories.
// Tests talk to 127.0.0.1 only.
#pragma once

#include "testkit/spawn.h"

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt {

// ---- Time, waiting, text ----

// The monotonic clock in milliseconds (the one the fakes use too).
long long NowMs();
// Seconds since t0_ms (a NowMs() value).
double SecondsSince(long long t0_ms);
// Polls cond every step_ms until it holds (true) or timeout_ms passes; a last
// look at the end.
bool WaitUntil(const std::function<bool()>& cond, int timeout_ms, int step_ms = 20);
// Fails the test (non-fatally, once) unless every needle appears in text,
// each after the end of the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles);

// Listening socket on 127.0.0.1 with an ephemeral port; returns fd, port in *port.
int ListenLoopback(int* port);
// A port on 127.0.0.1 that is this program's until it exits: nothing listens
// there (connections are refused) and no other socket on the machine is given
// it by bind(0) or connect, while a listener that sets SO_REUSEADDR (every
// fake, the service's HTTP listener) may still listen on it. 0 on failure.
int FreePort();
// Connects to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port);
// Accepts with a timeout; -1 on timeout.
int AcceptTimeout(int listen_fd, int timeout_ms);
// Receives until `want` bytes or EOF or timeout; returns what arrived.
std::string RecvFor(int fd, size_t want, int timeout_ms);
// How a connection ended on the reading side.
enum class End { kEof, kReset, kTimeout };
struct Reply {
  std::string bytes;
  End end = End::kTimeout;
  bool Ended() const { return end != End::kTimeout; }  // closed or reset in time
};
// Reads everything until the peer closes (or resets) the connection, or
// timeout_ms passes. ReadUntilClose(fd, ms).Ended(): the peer ended it in time.
Reply ReadUntilClose(int fd, int timeout_ms);
// Sends everything; false on error.
bool SendAll(int fd, const std::string& data);

// A fresh directory under the system's temporary directory ($TMPDIR or /tmp),
// removed with everything in it when the test program (the process that made
// it, not a child forked from it) exits.
std::string MakeTempDir();
// Makes directories below the existing dir, of 50-character names and a
// last one filling up, so that the deepest one's path is exactly length
// characters (more than dir's own and 1). Returns that path, or "" when a
// directory cannot be made.
std::string MakeDirOfLength(std::string dir, int length, mode_t mode);
// Every file (not directory) below dir, at any depth, by its path.
std::vector<std::string> FilesBelow(const std::string& dir);
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data);
// Number of open descriptors of a process (from /proc).
int CountFds(pid_t pid);
// Number of threads of a process (from /proc).
int CountThreads(pid_t pid);

// What /proc tells of a process (-1: unreadable).
struct Sample {
  int fds = -1;
  int threads = -1;
  long rss_kb = -1;
  long cpu_ticks = -1;  // user + system time, in clock ticks
};
Sample Measure(pid_t pid);
std::string Describe(const Sample& s);

}  // namespace kt

namespace kt {

// Ports of the sockets a process holds in the LISTEN state (IPv4, from /proc).
std::vector<int> ListeningPorts(pid_t pid);


}  // namespace kt
