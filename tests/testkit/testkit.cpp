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

namespace kt {

// The launcher's own faults fail the running test.
static void FaultFailsTheTest(const std::string& what) { ADD_FAILURE() << what; }
static const bool kFaultsFailTests = (LaunchFault = FaultFailsTheTest, true);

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
