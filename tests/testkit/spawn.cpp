#include "testkit/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "fakes/sock.h"

#ifndef KORVO_BIN
#define KORVO_BIN "korvo"
#endif


#ifdef KORVO_EMULATOR
// ELF machine number of the cross target (the one this test is built for).
#if defined(__aarch64__)
static const int kTargetMachine = 183;  // EM_AARCH64
#elif defined(__arm__)
static const int kTargetMachine = 40;  // EM_ARM
#elif defined(__mips__)
static const int kTargetMachine = 8;  // EM_MIPS
#else
#error "cross target without an ELF machine number here"
#endif

// True for an executable of the cross target (little-endian ELF of its
// machine). The host kernel cannot run it, so it is started through the
// emulator; host programs (a shell, the emulator itself) are started as they are.
static bool IsTargetExecutable(const std::string& path) {
  unsigned char head[20];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  return n == (ssize_t)sizeof head && memcmp(head, "\x7f" "ELF", 4) == 0 &&
         (head[18] | (head[19] << 8)) == kTargetMachine;
}

// The emulator command line split into words.
static std::vector<std::string> EmulatorWords() {
  std::vector<std::string> words;
  std::istringstream in(KORVO_EMULATOR);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}
#endif

// argv for exec: exe and args, behind the emulator when exe needs it.
static std::vector<std::string> ExecLine(const std::string& exe,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> line;
#ifdef KORVO_EMULATOR
  if (IsTargetExecutable(exe)) line = EmulatorWords();
#endif
  line.push_back(exe);
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

namespace kt {

static void FaultToStderr(const std::string& what) { fprintf(stderr, "launcher: %s\n", what.c_str()); }
void (*LaunchFault)(const std::string& what) = FaultToStderr;

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  if (needle.empty()) return 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// name as exec should take it: a name without a slash is looked up in PATH
// (the first executable file found), else taken as it is.
static std::string FoundInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return name;
}

struct OutputDrain::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  bool closed = false;    // the reader is done: end of file, or told to stop
  int fd = -1;
  int wake[2] = {-1, -1};  // a byte here: take what the pipe holds and end
  std::thread reader;
};

OutputDrain::OutputDrain() : s_(new State) {}
OutputDrain::OutputDrain(OutputDrain&& other) noexcept = default;

OutputDrain& OutputDrain::operator=(OutputDrain&& other) noexcept {
  if (this != &other) {
    Stop();
    s_ = std::move(other.s_);
  }
  return *this;
}

OutputDrain::~OutputDrain() { Stop(); }

// Reads fd until end of file, or, once woken, until the pipe holds nothing more.
static void ReadUntilEnd(int fd, int wake, const std::function<void(const char*, size_t)>& add) {
  char buf[65536];
  bool woken = false;
  for (;;) {
    struct pollfd pfd[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = poll(pfd, woken ? 1 : 2, woken ? 0 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // woken and nothing left
    if (!woken && pfd[1].revents != 0) woken = true;
    if (pfd[0].revents == 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    add(buf, (size_t)n);
  }
}

void OutputDrain::Start(int fd) {
  State* s = s_.get();
  s->fd = fd;
  // The service drops a log line its standard error cannot take at once. The
  // drain stands for a reader that keeps up, but its thread may be scheduled
  // late (emulator, sanitizers, a loaded machine): room for a burst keeps
  // every line. Best effort; a pipe of the default size still works.
  (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  if (pipe2(s->wake, O_CLOEXEC) != 0) {
    LaunchFault(std::string("pipe2: ") + strerror(errno));
    s->closed = true;
    return;
  }
  s->reader = std::thread([s] {
    ReadUntilEnd(s->fd, s->wake[0], [s](const char* data, size_t n) {
      std::lock_guard<std::mutex> g(s->mu);
      s->text.append(data, n);
      s->cv.notify_all();
    });
    std::lock_guard<std::mutex> g(s->mu);
    s->closed = true;
    s->cv.notify_all();
  });
}

void OutputDrain::Stop() {
  State* s = s_.get();
  if (s == nullptr) return;
  if (s->reader.joinable()) {
    {
      std::unique_lock<std::mutex> lk(s->mu);
      s->cv.wait_for(lk, std::chrono::milliseconds(200), [s] { return s->closed; });
    }
    char c = 0;
    if (write(s->wake[1], &c, 1) != 1) LaunchFault(std::string("waking the reader: ") + strerror(errno));
    s->reader.join();
  }
  for (int* fd : {&s->fd, &s->wake[0], &s->wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool OutputDrain::WaitFor(const std::string& needle, int timeout_ms) {
  State* s = s_.get();
  if (s == nullptr) return false;
  std::unique_lock<std::mutex> lk(s->mu);
  s->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                 [&] { return s->closed || s->text.find(needle) != std::string::npos; });
  return s->text.find(needle) != std::string::npos;
}

int OutputDrain::Count(const std::string& needle) {
  State* s = s_.get();
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  return CountOf(s->text, needle);
}

std::string OutputDrain::Text() {
  State* s = s_.get();
  if (s == nullptr) return "";
  std::lock_guard<std::mutex> g(s->mu);
  return s->text;
}

// In the child, before exec: the process as how leaves it.
static void SetUpAtExec(const ExecSetup& how) {
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  for (int fd : how.closed) close(fd);
  signal(SIGPIPE, how.sigpipe_ignored ? SIG_IGN : SIG_DFL);
  for (int sig : how.ignored) signal(sig, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  for (int sig : how.blocked) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  if (how.umask >= 0) umask((mode_t)how.umask);
  if (how.nofile >= 0) {
    struct rlimit rl = {(rlim_t)how.nofile, (rlim_t)how.nofile};
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

Proc Spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
           const std::vector<std::string>& env, const ExecSetup* how) {
  Proc p;
  // Built before fork: the child only execs.
  std::vector<std::string> line = ExecLine(FoundInPath(exe), args);
  std::vector<char*> argv;
  for (std::string& w : line) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  int log = -1;
  if (how != nullptr && !how->log.empty()) {
    log = open(how->log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return p;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (log >= 0) close(log);
    return p;
  }
  bool group = how != nullptr && how->own_group;
  pid_t pid = fork();
  if (pid == 0) {
    if (group) setpgid(0, 0);
    int to = log >= 0 ? log : how != nullptr && how->output >= 0 ? how->output : fds[1];
    dup2(to, 1);
    dup2(to, 2);
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, 0);
    if (how != nullptr) SetUpAtExec(*how);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (log >= 0) close(log);
  if (pid < 0) {
    close(fds[0]);
    return p;
  }
  // Set in both, so that a kill of the group right after the fork finds it.
  if (group) setpgid(pid, pid);
  p.pid = pid;
  p.group = group;
  p.output.Start(fds[0]);
  return p;
}

// KORVO_TEST_SERVICE's words, the first looked up in PATH when it has no
// slash; empty when it is not set.
static std::vector<std::string> ServiceFromEnvironment() {
  std::vector<std::string> words;
  const char* line = getenv("KORVO_TEST_SERVICE");
  if (line == nullptr) return words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(words.empty() ? FoundInPath(w) : w);
  return words;
}

std::vector<std::string> KorvoCommand() {
  static const std::vector<std::string> from_env = ServiceFromEnvironment();
  if (!from_env.empty()) return from_env;
  return ExecLine(KORVO_BIN, {});
}

Proc StartKorvo(const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& env, const ExecSetup* how) {
  std::vector<std::string> line = KorvoCommand();
  std::string exe = line[0];
  line.erase(line.begin());
  line.insert(line.end(), args.begin(), args.end());
  return Spawn(exe, line, cwd, env, how);
}

bool KorvoEmulated() { return KorvoCommand().size() > 1; }

static int Decode(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int WaitExit(Proc& p, int timeout_ms) {
  if (p.reaped) return Decode(p.status);
  if (p.pid <= 0) return -1;
  long long end = fakes::MonoMs() + timeout_ms;
  for (;;) {
    int st;
    if (waitpid(p.pid, &st, WNOHANG) == p.pid) {
      p.status = st;
      p.reaped = true;
      p.output.Stop();
      return Decode(st);
    }
    if (fakes::MonoMs() >= end) return -1;
    usleep(10000);
  }
}

void Kill(Proc& p) {
  // The group's other members (children a wrapper left) may outlive its
  // leader: the group is ended whether or not the leader still runs.
  if (p.pid > 0 && p.group) kill(-p.pid, SIGKILL);
  if (p.pid > 0 && !p.reaped) {
    kill(p.pid, SIGKILL);
    int st;
    if (waitpid(p.pid, &st, 0) == p.pid) {
      p.status = st;
      p.reaped = true;
    }
  }
  p.output.Stop();
}

int EndWithin(Proc& p, int timeout_ms) {
  int code = WaitExit(p, timeout_ms);
  Kill(p);
  return code;
}

}  // namespace kt
