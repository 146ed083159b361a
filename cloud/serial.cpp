#include "cloud/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "core/log.h"
#include "core/netio.h"
#include "core/text.h"

namespace {

// One line is what one read returns: at most 1022 characters, so a longer
// line of the command's output counts as two or more.
const int kReadLimit = 1023;

// Next non-empty token of s from *pos, cut at any byte of delims; the token
// is copied (terminated) into tok, which has room for the whole line.
bool NextField(const char* s, size_t* pos, const char* delims, char* tok) {
  while (s[*pos] != '\0' && strchr(delims, s[*pos]) != nullptr) ++*pos;
  if (s[*pos] == '\0') return false;
  size_t start = *pos;
  while (s[*pos] != '\0' && strchr(delims, s[*pos]) == nullptr) ++*pos;
  memcpy(tok, s + start, *pos - start);
  tok[*pos - start] = '\0';
  return true;
}

// The serial in the second line: the third sub-field, cut at 'C' and 'R', of
// the first '-' field that contains "CCRR". 1 with the serial in out.
int SerialOfLine(const char* line, char* out) {
  char field[1024];
  size_t pos = 0;
  while (NextField(line, &pos, "-", field)) {
    if (strstr(field, "CCRR") == nullptr) continue;
    size_t sub_pos = 0;
    for (int i = 1; NextField(field, &sub_pos, "CR", out); ++i)
      if (i == 3) return 1;
    return 0;
  }
  return 0;
}

// Variables through which a shell runs code of the environment's choosing or
// parses the command differently, before it even looks "prtHardInfo" up in
// PATH: start-up files (ENV, BASH_ENV), exported functions (BASH_FUNC_*),
// field splitting and option settings. PATH itself stays: finding the
// camera's own command is its job.
bool ShellSteering(const char* entry) {
  static const char* const kNames[] = {"ENV=",       "BASH_ENV=",  "IFS=",   "CDPATH=",
                                       "SHELLOPTS=", "BASHOPTS=",  "PS4=",   "GLOBIGNORE=",
                                       "PROMPT_COMMAND="};
  for (const char* n : kNames)
    if (strncmp(entry, n, strlen(n)) == 0) return true;
  return strncmp(entry, "BASH_FUNC_", 10) == 0;
}

}  // namespace

void SanitizeShellEnvironment() {
  std::vector<char*> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!ShellSteering(*e)) continue;
    const char* eq = strchr(*e, '=');
    names.push_back(strndup(*e, eq != nullptr ? (size_t)(eq - *e) : strlen(*e)));
  }
  for (char* n : names) {
    if (n != nullptr) unsetenv(n);
    free(n);
  }
}

int ParseSerialLine(const char* line, char* found) {
  if (SerialOfLine(line, found) != 1) return 0;
  removeChar(found, '\r');
  removeChar(found, '\n');
  removeChar(found, ' ');
  return 1;
}

namespace {

// Starts the command through the shell with its standard output on a pipe,
// in a process group of its own (so that it and whatever it leaves behind
// can be ended together), SIGPIPE at its default. The read end (close-on-
// exec) in *out; the command's pid, or -1 when no pipe or process could be
// had. Other threads may run (the log writer): the child calls nothing but
// async-signal-safe functions before exec.
pid_t StartCommand(int* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = -1;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0)
    pid = fork();
  if (pid == 0) {
    (void)setpgid(0, 0);
    // The service ignores SIGPIPE (and a starter may have left it ignored):
    // the command gets the default, so that a command left writing ends.
    signal(SIGPIPE, SIG_DFL);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    execl("/bin/sh", "sh", "-c", "prtHardInfo", (char*)nullptr);
    _exit(127);
  }
  if (pid > 0) (void)setpgid(pid, pid);  // either side may win: both ask
  CloseFd(&fds[1]);
  if (pid < 0) {
    CloseFd(&fds[0]);
    return -1;
  }
  *out = fds[0];
  return pid;
}

// Whether the command has exited. It is left a zombie (WNOWAIT): its pid,
// and so its process group's id, cannot be reused before it is reaped.
bool Exited(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int r;
  do {
    r = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == pid;  // no such child any more counts as exited
}

// How the command's output is waited for: until the deadline while the
// command runs, and only a short grace once it has exited (a child it left
// may hold the pipe open, and what the command printed is in the pipe
// already). Monotonic times in ms.
struct Wait {
  pid_t pid;
  long long deadline;
  long long grace_ms;
  bool exited;
};

// How a line ended.
enum LineEnd {
  kLineEnd,      // a line end, or the read limit
  kOutputEnded,  // the end of the output: the pipe closed, or the command
                 // exited and its grace passed
  kDeadline,     // the deadline passed while the command still ran
};

// One line as fgets with a limit of kReadLimit reads it: up to and including
// a line end, at most kReadLimit - 1 characters, terminated in line, its
// length in *len. While the command runs, its exit is looked for every
// 100 ms.
LineEnd ReadLine(int fd, Wait* w, char* line, size_t* len) {
  size_t n = 0;
  LineEnd how = kLineEnd;
  while (n < (size_t)kReadLimit - 1) {
    long long now = MonotonicMs();
    if (!w->exited && Exited(w->pid)) {
      w->exited = true;
      if (now + w->grace_ms < w->deadline) w->deadline = now + w->grace_ms;
    }
    long long left = w->deadline - now;
    if (left <= 0) {
      how = w->exited ? kOutputEnded : kDeadline;
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, (int)(w->exited || left < 100 ? left : 100));
    if (r <= 0) continue;  // time passed, or a signal: looked at again above
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got != 1) {
      how = kOutputEnded;
      break;
    }
    line[n++] = c;
    if (c == '\n') break;
  }
  line[n] = '\0';
  *len = n;
  return how;
}

}  // namespace

int ReadCameraSerial(char* serial, int deadline_ms, int grace_ms) {
  // No other thread reads the environment (the log writer does not).
  SanitizeShellEnvironment();
  int out = -1;
  pid_t pid = StartCommand(&out);
  if (pid < 0) {
    KLOG_AS("GetUUIDEZ", "Failed to run command \n");
    return -1;
  }
  char line[1024];
  char found[1024];
  int result = 0;
  // Only the second line is examined; the rest is never read. A command
  // still running is waited for up to the deadline (slow flash at boot); a
  // line the deadline cuts is not the command's second line and gives no
  // serial. Once the command has exited, its output is what it printed.
  Wait w = {pid, MonotonicMs() + deadline_ms, grace_ms, false};
  for (int n = 1; n <= 2; ++n) {
    size_t len = 0;
    LineEnd how = ReadLine(out, &w, line, &len);
    if (how == kDeadline) {
      KLOG_AS("GetUUIDEZ", "prtHardInfo gave no whole second line within its %d s deadline\n",
              deadline_ms / 1000);
      break;
    }
    if (len == 0) break;
    if (n == 2 && ParseSerialLine(line, found) == 1) {
      KLOG_AS("GetUUIDEZ", "%s\n", found);
      // A longer serial does not fit the 20-byte buffer. It is refused
      // rather than cut: two cameras whose serials differ only past the cut
      // would register under one identifier.
      if (strlen(found) <= 19) {
        memcpy(serial, found, strlen(found) + 1);
        KLOG_AS("GetUUIDEZ", "%s\n", serial);
        result = 1;
      }
    }
    if (how == kOutputEnded) break;
  }
  // The command and anything it left in its group end here, whether they
  // are done, still writing (with SIGPIPE ignored) or hung; the group is
  // ended before the command is reaped, while its id cannot have been reused.
  CloseFd(&out);
  (void)kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return result;
}

int GetUUIDEZ(char* serial) {
  return ReadCameraSerial(serial, kSerialDeadlineMs, kSerialGraceMs);
}
