// The one way the tests and the benchmarks start a process: the service
// under test (StartKorvo) or a peer (Spawn), its output read from the start
// or written to a log file, set up at exec as a starter in the field leaves
// it, optionally in a process group of its own; and its end (WaitExit, Kill).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kt {

// Where the launcher reports a fault of its own (a pipe it could not make):
// the test kit makes it a failure of the running test; elsewhere it goes to
// standard error.
extern void (*LaunchFault)(const std::string& what);

// Non-overlapping occurrences of needle in text.
int CountOf(const std::string& text, const std::string& needle);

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
  bool group = false;  // leads a process group of its own (ExecSetup::own_group)
};

// How a starter in the field (an init system, a shell) leaves a process at
// exec, for Spawn's how. With one, nothing of the test program reaches the
// process but standard input on /dev/null and its output: every descriptor
// from 3 up is closed (CTest leaves its log file open in every test process),
// and SIGPIPE has its default unless ignored here.
struct ExecSetup {
  std::vector<int> closed;       // descriptors closed just before exec (0 to 2 too)
  int output = -1;               // standard output and error here instead of the drain
  std::string log;               // or appended to this file (made 0644 when missing)
  bool own_group = false;        // a process group of its own: Kill ends the whole group
  bool sigpipe_ignored = false;  // SIGPIPE ignored, as some init systems pass it
  std::vector<int> ignored;      // further signals ignored
  std::vector<int> blocked;      // signals blocked
  int umask = -1;                // the file-creation mask, when not -1
  long nofile = -1;              // RLIMIT_NOFILE, when not -1
};

// Starts exe (a name without a slash is looked up in PATH) with args
// (argv[0] = exe) in cwd ("" = inherit), with extra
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
// Kills (SIGKILL) and reaps the process (and, when it leads a group of its
// own, every process left in that group), then reads the rest of its output.
void Kill(Proc& p);
// Waits up to timeout_ms for the process to end by itself, then kills it as
// Kill does; returns WaitExit's code, or -1 when it had to be killed.
int EndWithin(Proc& p, int timeout_ms);

}  // namespace kt
