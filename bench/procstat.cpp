#include "procstat.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace bench {

static std::string ReadSmallFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(fd);
  return out;
}

double CpuSeconds(pid_t pid) { return CpuParts(pid, true); }
double CpuUserSeconds(pid_t pid) { return CpuParts(pid, false); }

double CpuParts(pid_t pid, bool with_system) {
  std::string s = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = s.rfind(')');
  if (paren == std::string::npos) return -1;
  // Fields after "pid (comm)": state is field 3; utime and stime are 14 and 15.
  const char* p = s.c_str() + paren + 2;
  unsigned long long utime = 0, stime = 0;
  int field = 3;
  while (*p && field < 14) {
    if (*p == ' ') field++;
    p++;
  }
  if (sscanf(p, "%llu %llu", &utime, &stime) != 2) return -1;
  return (double)(utime + (with_system ? stime : 0)) / (double)sysconf(_SC_CLK_TCK);
}

bool ReadMem(pid_t pid, ProcMem* m) {
  std::string s = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
  if (s.empty()) return false;
  auto field = [&](const char* key) -> long {
    size_t at = s.find(key);
    if (at == std::string::npos) return -1;
    return atol(s.c_str() + at + strlen(key));
  };
  m->rss_kib = field("\nVmRSS:");
  m->vsz_kib = field("\nVmSize:");
  m->threads = (int)field("\nThreads:");
  return m->rss_kib >= 0;
}

kt::Proc SpawnLogged(const std::vector<std::string>& argv, const std::string& log_path) {
  kt::ExecSetup how;
  how.log = log_path.empty() ? "/dev/null" : log_path;
  how.own_group = true;
  how.sigpipe_ignored = true;
  return kt::Spawn(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), "", {}, &how);
}

double NowSec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

std::string TempDir() {
  char tmpl[] = "/tmp/korvo-bench-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? std::string(d) : std::string("/tmp");
}

}  // namespace bench
