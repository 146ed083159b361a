// What the kernel accounts for a process: CPU time, memory, threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit/spawn.h"

namespace bench {

// User + system CPU seconds of a process and all its threads (/proc/<pid>/stat);
// -1 when the process is gone. A zombie still reports its times.
double CpuSeconds(pid_t pid);
// The user part alone.
double CpuUserSeconds(pid_t pid);
double CpuParts(pid_t pid, bool with_system);

struct ProcMem {
  long rss_kib = 0;
  long vsz_kib = 0;
  int threads = 0;
};
// VmRSS, VmSize and Threads from /proc/<pid>/status; false when unreadable.
bool ReadMem(pid_t pid, ProcMem* m);

// Starts argv[0] (found on PATH) through the test kit's launcher, as the
// benchmark starts every program: in a process group of its own (so that a
// wrapper's children end with it, kt::Kill), standard output and error
// appended to log_path ("" = /dev/null), SIGPIPE ignored as in the benchmark.
// The process's pid is -1 when it could not be started.
kt::Proc SpawnLogged(const std::vector<std::string>& argv, const std::string& log_path);

double NowSec();
void SleepMs(int ms);
std::string TempDir();

}  // namespace bench
