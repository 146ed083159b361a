#include "core/log_output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format.h"
#include "core/netio.h"

#ifndef F_GETPIPE_SZ
#define F_GETPIPE_SZ 1032  // Linux 2.6.35; C libraries that predate it lack the name
#endif

// Why lines are written this way.
//
// On a camera standard error is a pipe to `logger` (the init script sets it
// up so). Should the reader hang, the pipe fills, and a plain write then
// waits until it is read again: every channel thread would stop in its next
// log line, keep-alives unanswered. So a write to a pipe must never wait.
//
// The pipe's open file description is shared: the init script's respawn loop
// writes its own lines through it, and a terminal or a supervisor's pipe may
// be shared with other programs. Setting O_NONBLOCK on it would change their
// writes too. Reopening /proc/self/fd/N gives this process a description of
// the same pipe with flags of its own, so only the service's writes stop
// waiting. Where that cannot be had (no /proc, a pipe of another user, a FIFO
// without a reader at that moment) the shared description stays as it is and
// a line is written only after poll has said the pipe has a free page for it.
//
// A write of at most PIPE_BUF bytes to a pipe is all-or-nothing: with the
// non-blocking description it either goes in whole or fails with EAGAIN. A
// longer write is cut where the pipe fills, so a longer line goes out only
// when the pipe has room for all of it; the kernel then fills its pages in
// one go under the pipe's own lock, never waiting and never mixed with
// another writer's bytes. The room is counted from the bytes queued
// (FIONREAD) and the capacity (F_GETPIPE_SZ); queued bytes are counted twice,
// since a page may be left part-empty when the next write did not fit it.
// Should that count still be wrong, the non-blocking write cuts the one line,
// it never waits. Through the shared description a wrong count would wait, so
// there a longer line goes only into an empty pipe, where the count is exact.
// A line longer than the whole pipe cannot go out at once, and never does.
// LogMutex keeps the service's own threads from writing between the look and
// the write (and from taking the shared description's last free page); it is
// held only across calls that do not wait.
//
// A socket (a supervisor's log stream) is sent to with MSG_DONTWAIT, which
// asks for no waiting without touching the description's flags; a local
// stream socket takes a line that fits one of its buffers whole or not at all.
//
// A terminal (a serial console, a pseudo-terminal) gets the same treatment:
// a console stopped by flow control, or a pseudo-terminal nobody reads,
// would otherwise hold every writer just as a full pipe does. Its private
// description comes the same way, and a line is written only when poll says
// the terminal takes output now (its queue is short and it has room). A
// terminal's write is not all-or-nothing: should the room end within the
// line, the non-blocking write cuts that one line, it never waits. Through a
// shared description the line is written after the same look.
//
// A regular file or /dev/null is written as before.
namespace {

pthread_mutex_t LogMutex = PTHREAD_MUTEX_INITIALIZER;

LogOutput Outputs[3] = {{0, kLogDirect}, {1, kLogDirect}, {2, kLogDirect}};

// Whether fd takes output now (poll, not waiting).
bool Writable(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 1 && (p.revents & POLLOUT) != 0;
}

// Whether a write of len bytes to the pipe out can go in whole, now, without
// waiting (LogMutex held).
bool PipeTakesWhole(const LogOutput& out, size_t len) {
  if (len > PIPE_BUF) {
    int queued = -1;
    int cap = fcntl(out.fd, F_GETPIPE_SZ);
    if (cap <= 0 || ioctl(out.fd, FIONREAD, &queued) != 0 || queued < 0) return false;
    if (queued == 0) return len <= (size_t)cap;
    if (out.kind != kLogPipe) return false;
    // (getpagesize: sysconf would bring the C library's whole table of
    // settings into a static binary.)
    long page = getpagesize();
    return (size_t)cap >= len + 2 * (size_t)queued + (size_t)(page > 0 ? page : PIPE_BUF);
  }
  if (out.kind == kLogPipe) return true;  // the write itself says EAGAIN
  return Writable(out.fd);
}

// One write or send of the whole line; true when all of it went.
bool WriteOnce(const LogOutput& out, const char* buf, size_t len) {
  ssize_t n;
  do {
    n = out.kind == kLogSocket ? send(out.fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : write(out.fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n == (ssize_t)len;
}

}  // namespace

LogOutput MakeLogOutput(int fd, bool allow_private) {
  LogOutput out = {fd, kLogDirect};
  struct stat st;
  if (fstat(fd, &st) != 0) return out;
  if (S_ISSOCK(st.st_mode)) {
    out.kind = kLogSocket;
    return out;
  }
  bool terminal = S_ISCHR(st.st_mode) && isatty(fd);
  if (!S_ISFIFO(st.st_mode) && !terminal) return out;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY) return out;  // not writable anyway
  LogOutputKind own_kind = terminal ? kLogTerminal : kLogPipe;
  out.kind = terminal ? kLogSharedTerminal : kLogSharedPipe;
  if (fl & O_NONBLOCK) {
    out.kind = own_kind;  // whoever opened it already asked for no waiting
    return out;
  }
  if (!allow_private) return out;
  char path[32];
  Format(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return out;
  struct stat os;
  if (fstat(own, &os) == 0 && os.st_dev == st.st_dev && os.st_ino == st.st_ino) {
    out.fd = own;
    out.kind = own_kind;
    return out;
  }
  CloseFd(&own);  // something else under that name: keep the shared one
  return out;
}

bool WriteLogOutput(const LogOutput& out, const char* buf, size_t len) {
  if (out.kind == kLogDirect) return WriteAll(out.fd, buf, len) == (ssize_t)len;
  pthread_mutex_lock(&LogMutex);
  bool ready = out.kind == kLogSocket ? true
               : out.kind == kLogTerminal || out.kind == kLogSharedTerminal
                   ? Writable(out.fd)
                   : PipeTakesWhole(out, len);
  bool ok = ready && WriteOnce(out, buf, len);
  pthread_mutex_unlock(&LogMutex);
  return ok;
}

void PrepareLogOutputs() {
  Outputs[1] = MakeLogOutput(STDOUT_FILENO, true);
  Outputs[2] = MakeLogOutput(STDERR_FILENO, true);
}

bool WriteLogLine(int std_fd, const char* buf, size_t len) {
  if (std_fd != STDOUT_FILENO && std_fd != STDERR_FILENO) return false;
  return WriteLogOutput(Outputs[std_fd], buf, len);
}
