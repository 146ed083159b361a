// Shared helpers for tests: the service binary as a subprocess, loopback
// sockets and temporary directories. Tests talk to 127.0.0.1 only.
#pragma once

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
// Non-overlapping occurrences of needle in text.
int CountOf(const std::string& text, const std::string& needle);
// Fails the test (non-fatally, once) unless every needle appears in text,
// each after the end of the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles);

// Output of a process read by a thread of its own from the start until the
// process closes it (a service whose standard error is not read would block
// on its log lines). Movable; a moved-from drain reads nothing.
class OutputDrain {
 public:
  OutputDrain();
  OutputDrain(OutputDrain&& other) noexcept;
  OutputDrain& operator=(OutputDrain&& other) noexcept;
  ~OutputDrain();
  void Start(int fd);  // takes fd over
  // Ends the reader once the process has ended: waits a moment for every
  // writer to close the pipe (children it left may hold it), then takes what
  // the pipe holds and closes it. Text() is then everything the process wrote.
  void Stop();
  // True once needle was read; false after timeout_ms, or at once when the
  // pipe closed without it.
  bool WaitFor(const std::string& needle, int timeout_ms);
  int Count(const std::string& needle);
  std::string Text();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- Processes ----

// A started process; its standard output and standard error (one pipe) are
// read by `output` from the start, and are complete once it is reaped
// (WaitExit returned its code, or Kill).
struct Proc {
  pid_t pid = -1;
  OutputDrain output;
  int status = -1;  // wait status once reaped
  bool reaped = false;
};

// How a starter in the field (an init system, a shell) leaves a process at
// exec, for Spawn's how. With one, nothing of the test program reaches the
// process but standard input on /dev/null and its output: every descriptor
// from 3 up is closed (CTest leaves its log file open in every test process),
// and SIGPIPE has its default unless ignored here.
struct ExecSetup {
  std::vector<int> closed;       // descriptors closed just before exec (0 to 2 too)
  int output = -1;               // standard output and error here instead of the drain
  bool sigpipe_ignored = false;  // SIGPIPE ignored, as some init systems pass it
  std::vector<int> ignored;      // further signals ignored
  std::vector<int> blocked;      // signals blocked
  int umask = -1;                // the file-creation mask, when not -1
  long nofile = -1;              // RLIMIT_NOFILE, when not -1
};

// Starts exe with args (argv[0] = exe) in cwd ("" = inherit), with extra
// environment entries "NAME=value" added (PATH may be overridden that way),
// and set up at exec as how says (nullptr: as the test program is).
Proc Spawn(const std::string& exe, const std::vector<std::string>& args,
           const std::string& cwd = "", const std::vector<std::string>& env = {},
           const ExecSetup* how = nullptr);

// The service under test. By default the binary built with this tree (behind
// the emulator in a cross build). With KORVO_TEST_SERVICE set in the
// environment, that command line instead: words split on blanks, the service
// binary last, for example "qemu-arm -cpu arm926 /path/to/korvo". That is how
// a binary built elsewhere (for another C library or processor, run under its
// emulator) goes through the same tests; nothing in the binary changes. The
// binary's path is absolute (each test program runs in a folder of its own);
// a first word without a slash is looked up in PATH once, so a test may
// change PATH afterwards.
//
// KorvoCommand gives the words, for starting it through another program
// (unshare, a shell, a wrapper script); StartKorvo starts it.
std::vector<std::string> KorvoCommand();
Proc StartKorvo(const std::vector<std::string>& args, const std::string& cwd = "",
                const std::vector<std::string>& env = {}, const ExecSetup* how = nullptr);
// True when the service runs under an emulator (a cross build's, or a
// KORVO_TEST_SERVICE of more than one word): its process is then the
// emulator's, with the emulator's own descriptors, memory and code cache.
bool KorvoEmulated();

// Waits for the process to end; returns its exit code, 128+signal, or -1 on
// timeout (0 asks whether it has ended). Once it has, its output is all read.
int WaitExit(Proc& p, int timeout_ms);
// Kills (SIGKILL) and reaps the process, then reads the rest of its output.
void Kill(Proc& p);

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
