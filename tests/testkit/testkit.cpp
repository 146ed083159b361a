#include "testkit/testkit.h"

#include "fakes/sock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#ifndef KORVO_BIN
#define KORVO_BIN "korvo"
#endif

namespace kt {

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

long long NowMs() { return fakes::MonoMs(); }

double SecondsSince(long long t0_ms) { return (double)(NowMs() - t0_ms) / 1000.0; }

bool WaitUntil(const std::function<bool()>& cond, int timeout_ms, int step_ms) {
  long long end = NowMs() + timeout_ms;
  while (NowMs() < end) {
    if (cond()) return true;
    usleep((useconds_t)step_ms * 1000);
  }
  return cond();
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  if (needle.empty()) return 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t pos = 0;
  for (const std::string& n : needles) {
    size_t at = text.find(n, pos);
    if (at == std::string::npos) {
      ADD_FAILURE() << "missing or out of order: " << n << "\n" << text;
      return;
    }
    pos = at + n.size();
  }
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
    ADD_FAILURE() << "pipe2: " << strerror(errno);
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
    if (write(s->wake[1], &c, 1) != 1) ADD_FAILURE() << "waking the reader: " << strerror(errno);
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
  std::vector<std::string> line = ExecLine(exe, args);
  std::vector<char*> argv;
  for (std::string& w : line) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return p;
  pid_t pid = fork();
  if (pid == 0) {
    int to = how != nullptr && how->output >= 0 ? how->output : fds[1];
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
  if (pid < 0) {
    close(fds[0]);
    return p;
  }
  p.pid = pid;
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
  while (in >> w) {
    if (words.empty() && w.find('/') == std::string::npos) {
      const char* path = getenv("PATH");
      std::istringstream dirs(path ? path : "/usr/bin:/bin");
      std::string dir;
      while (std::getline(dirs, dir, ':')) {
        std::string full = (dir.empty() ? "." : dir) + "/" + w;
        if (access(full.c_str(), X_OK) == 0) {
          w = full;
          break;
        }
      }
    }
    words.push_back(w);
  }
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
  long long end = NowMs() + timeout_ms;
  for (;;) {
    int st;
    if (waitpid(p.pid, &st, WNOHANG) == p.pid) {
      p.status = st;
      p.reaped = true;
      p.output.Stop();
      return Decode(st);
    }
    if (NowMs() >= end) return -1;
    usleep(10000);
  }
}

void Kill(Proc& p) {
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

// The cloud side's socket helpers serve the tests as well: one implementation.
int ListenLoopback(int* port) { return fakes::ListenLocal(port); }

// The reserving socket is left open on purpose: the port stays the test's
// until the program ends, whatever else runs beside it.
int FreePort() {
  int port = 0;
  return fakes::ReserveLocal(&port) >= 0 ? port : 0;
}

int ConnectLoopback(int port) { return fakes::ConnectLocal(port); }

int AcceptTimeout(int listen_fd, int timeout_ms) { return fakes::AcceptWithin(listen_fd, timeout_ms); }

std::string RecvFor(int fd, size_t want, int timeout_ms) {
  return fakes::RecvWithin(fd, want, timeout_ms);
}

bool SendAll(int fd, const std::string& data) { return fakes::SendEverything(fd, data); }

Reply ReadUntilClose(int fd, int timeout_ms) {
  Reply r;
  long long end = NowMs() + timeout_ms;
  char buf[65536];
  for (;;) {
    long long left = end - NowMs();
    if (left <= 0) return r;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, (size_t)n);
    } else if (n == 0) {
      r.end = End::kEof;
      return r;
    } else if (errno != EINTR) {
      r.end = End::kReset;
      return r;
    }
  }
}

// Removes name (relative to the directory at) and, for a directory,
// everything in it, as far as it goes (cleanup after the tests: nothing to
// report). Symbolic links are removed, never followed; nothing on another
// file system (a mount a test left) is entered. A directory a test left
// read-only is made writable first.
static void RemoveTree(int at, const char* name, dev_t dev) {
  struct stat st;
  if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(at, name, 0);
    return;
  }
  if (st.st_dev != dev) return;
  fchmodat(at, name, 0700, 0);
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr && fd >= 0) close(fd);
  if (d != nullptr) {
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    for (const std::string& n : names) RemoveTree(dirfd(d), n.c_str(), dev);
    closedir(d);
  }
  unlinkat(at, name, AT_REMOVEDIR);
}

// The directories MakeTempDir made, each with the process that made it: a
// child forked from a test program runs the same exit handlers, and must
// leave its parent's directories alone.
struct MadeDirs {
  std::mutex mu;
  bool registered = false;
  std::vector<std::pair<pid_t, std::string>> dirs;
};

static MadeDirs& Made() {
  static MadeDirs m;  // built before the exit handler is registered: outlives it
  return m;
}

static void RemoveMadeDirs() {
  MadeDirs& m = Made();
  std::lock_guard<std::mutex> g(m.mu);
  pid_t self = getpid();
  struct stat st;
  for (const auto& d : m.dirs)
    if (d.first == self && lstat(d.second.c_str(), &st) == 0)
      RemoveTree(AT_FDCWD, d.second.c_str(), st.st_dev);
  m.dirs.clear();
}

std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR) {
      std::vector<std::string> below = FilesBelow(path);
      found.insert(found.end(), below.begin(), below.end());
    } else {
      found.push_back(path);
    }
  }
  closedir(d);
  return found;
}

std::string MakeDirOfLength(std::string dir, int length, mode_t mode) {
  while ((int)dir.size() + 51 < length) {
    dir += "/" + std::string(50, 'd');
    if (mkdir(dir.c_str(), mode) != 0) return "";
  }
  dir += "/" + std::string((size_t)(length - (int)dir.size() - 1), 'e');
  return mkdir(dir.c_str(), mode) == 0 ? dir : "";
}

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvo-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  MadeDirs& m = Made();
  std::lock_guard<std::mutex> g(m.mu);
  if (!m.registered && atexit(RemoveMadeDirs) == 0) m.registered = true;
  m.dirs.emplace_back(getpid(), buf.data());
  return std::string(buf.data());
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return bool(f);
}

static int CountDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

int CountFds(pid_t pid) { return CountDir("/proc/" + std::to_string(pid) + "/fd"); }
int CountThreads(pid_t pid) { return CountDir("/proc/" + std::to_string(pid) + "/task"); }

Sample Measure(pid_t pid) {
  Sample s;
  std::string base = "/proc/" + std::to_string(pid);
  s.fds = CountFds(pid);
  std::ifstream st(base + "/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.compare(0, 8, "Threads:") == 0) s.threads = atoi(line.c_str() + 8);
    if (line.compare(0, 6, "VmRSS:") == 0) s.rss_kb = atol(line.c_str() + 6);
  }
  std::string stat = ReadFile(base + "/stat");
  size_t paren = stat.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream in(stat.substr(paren + 2));
    std::string f;
    long utime = 0;
    for (int i = 3; in >> f; ++i) {
      if (i == 14) utime = atol(f.c_str());
      if (i == 15) {
        s.cpu_ticks = utime + atol(f.c_str());
        break;
      }
    }
  }
  return s;
}

std::string Describe(const Sample& s) {
  char b[128];
  snprintf(b, sizeof b, "fds %d, threads %d, rss %ld KiB, cpu %ld ticks", s.fds, s.threads,
           s.rss_kb, s.cpu_ticks);
  return b;
}

}  // namespace kt

namespace kt {

static std::vector<std::string> SocketInodes(pid_t pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[256];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (strncmp(link, "socket:[", 8) == 0) out.push_back(std::string(link + 8, strlen(link) - 9));
  }
  closedir(d);
  return out;
}

std::vector<int> ListeningPorts(pid_t pid) {
  std::vector<int> ports;
  std::vector<std::string> inodes = SocketInodes(pid);
  std::ifstream f("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, st, q, tr, retr, uid, timeout, inode;
    ss >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode;
    if (st != "0A") continue;
    for (const std::string& i : inodes)
      if (i == inode) ports.push_back((int)strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
  }
  return ports;
}

}  // namespace kt
