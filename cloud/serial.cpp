#include "cloud/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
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

// The longest the command's output is waited for, in all.
const int kCommandMs = 5000;

// Starts the command through the shell with its standard output on a pipe,
// in a process group of its own (so that it and whatever it leaves behind
// can be ended together), SIGPIPE at its default. The read end (close-on-
// exec) in *out; the command's pid, or -1 when no pipe or process could be
// had. Start-up is single-threaded here: the child may do anything before
// exec.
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

long long NowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// One line as fgets with a limit of kReadLimit reads it: up to and including
// a line end, at most kReadLimit - 1 characters, terminated. Waits for the
// command's output no later than deadline (a monotonic time in ms). Length
// of the line; a line cut by the end of the output or the deadline is
// returned as far as it came (*done then set); 0 with *done when nothing
// came.
size_t ReadLine(int fd, long long deadline, char* line, bool* done) {
  size_t n = 0;
  while (n < (size_t)kReadLimit - 1) {
    long long left = deadline - NowMs();
    struct pollfd p = {fd, POLLIN, 0};
    int r = left > 0 ? poll(&p, 1, (int)left) : 0;
    if (r < 0 && errno == EINTR) continue;
    char c;
    ssize_t got = r > 0 ? read(fd, &c, 1) : -1;
    if (got < 0 && r > 0 && errno == EINTR) continue;
    if (got != 1) {
      *done = true;
      break;
    }
    line[n++] = c;
    if (c == '\n') break;
  }
  line[n] = '\0';
  return n;
}

}  // namespace

int GetUUIDEZ(char* serial) {
  // Start-up is single-threaded here, so the environment may be changed.
  SanitizeShellEnvironment();
  int out = -1;
  pid_t pid = StartCommand(&out);
  if (pid < 0) {
    KLOG("Failed to run command \n");
    return -1;
  }
  char line[1024];
  char found[1024];
  int result = 0;
  // Only the second line is examined; the rest is never read. The output is
  // waited for no longer than kCommandMs in all: a command that hangs, or
  // leaves a child holding its output, cannot hold start-up. What came by
  // then counts as the output.
  long long deadline = NowMs() + kCommandMs;
  bool done = false;
  for (int n = 1; n <= 2 && !done; ++n) {
    if (ReadLine(out, deadline, line, &done) == 0) break;
    if (n != 2 || ParseSerialLine(line, found) != 1) continue;
    KLOG("%s\n", found);
    // A longer serial does not fit the 20-byte buffer. It is refused rather
    // than cut: two cameras whose serials differ only past the cut would
    // register under one identifier.
    if (strlen(found) <= 19) {
      memcpy(serial, found, strlen(found) + 1);
      KLOG("%s\n", serial);
      result = 1;
    }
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
