// What the kernel accounts for a process: CPU time, memory, threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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

// Starts argv[0] (found on PATH) in a process group of its own, with stdout
// and stderr appended to log_path ("" = /dev/null). Returns the pid or -1.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log_path);
// Waits up to timeout_ms for the process to end, then SIGKILLs and reaps it.
void Reap(pid_t pid, int timeout_ms);
// SIGKILL to the process's group, then reap it.
void KillReap(pid_t pid);

double NowSec();
void SleepMs(int ms);
std::string TempDir();

}  // namespace bench
