// Shared helpers for tests: the service binary as a subprocess, loopback
// sockets and temporary directories. Tests talk to 127.0.0.1 only.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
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
// Non-overlapping occurrences of needle in text.
int CountOf(const std::string& text, const std::string& needle);
// Fails the test (non-fatally, once) unless every needle appears in text,
// each after the end of the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles);

// Output of a process read by a thread of its own until the process closes it
// (a service whose standard error is not read would block on its log lines).
class OutputDrain {
 public:
  ~OutputDrain() { Stop(); }
  void Start(int fd);  // takes fd over
  void Stop();         // joins the reader (the process must have ended)
  bool WaitFor(const std::string& needle, int timeout_ms);
  int Count(const std::string& needle);
  std::string Text();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::thread reader_;
  int fd_ = -1;
};

// ---- Processes ----

// A started process whose standard error (and standard output) is collected.
struct Proc {
  pid_t pid = -1;
  int out_fd = -1;   // read end of the child's stdout+stderr pipe
  std::string out;   // everything read so far
  int status = -1;   // wait status once reaped
  bool reaped = false;
};

// Starts exe with args (argv[0] = exe) in cwd ("" = inherit), with extra
// environment entries "NAME=value" added (PATH may be overridden that way).
Proc Spawn(const std::string& exe, const std::vector<std::string>& args,
           const std::string& cwd = "", const std::vector<std::string>& env = {});

// The words that run the service binary built with this tree: its path, behind
// the emulator in a cross build. For starting it through another program
// (unshare, a shell); Spawn and StartKorvo add the emulator themselves.
std::vector<std::string> KorvoCommand();

// Starts the service binary built with this tree.
Proc StartKorvo(const std::vector<std::string>& args, const std::string& cwd = "",
                const std::vector<std::string>& env = {});

// Reads output until needle appears (true) or timeout_ms passes (false).
bool WaitForOutput(Proc& p, const std::string& needle, int timeout_ms);
// Counts non-overlapping occurrences of needle in what was read so far.
int CountOutput(const Proc& p, const std::string& needle);
// Reads whatever output is available within ms.
void Drain(Proc& p, int ms);
// Waits for the process to end; returns its exit code, 128+signal, or -1 on timeout.
int WaitExit(Proc& p, int timeout_ms);
// Kills (SIGKILL) and reaps the process, then drains its output.
void Kill(Proc& p);

// Listening socket on 127.0.0.1 with an ephemeral port; returns fd, port in *port.
int ListenLoopback(int* port);
// A port that was free a moment ago on 127.0.0.1.
int FreePort();
// Connects to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port);
// Accepts with a timeout; -1 on timeout.
int AcceptTimeout(int listen_fd, int timeout_ms);
// Receives until `want` bytes or EOF or timeout; returns what arrived.
std::string RecvFor(int fd, size_t want, int timeout_ms);
// Sends everything; false on error.
bool SendAll(int fd, const std::string& data);

// A fresh directory under the system's temporary directory.
std::string MakeTempDir();
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data);
// Number of open descriptors of a process (from /proc).
int CountFds(pid_t pid);
// Number of threads of a process (from /proc).
int CountThreads(pid_t pid);

}  // namespace kt

namespace kt {

// Ports of the sockets a process holds in the LISTEN state (IPv4, from /proc).
std::vector<int> ListeningPorts(pid_t pid);


}  // namespace kt
