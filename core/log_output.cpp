#include "core/log_output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format.h"
#include "core/netio.h"
#include "core/thread.h"
#include "defaults.h"

#ifndef F_GETPIPE_SZ
#define F_GETPIPE_SZ 1032  // Linux 2.6.35; C libraries that predate it lack the name
#endif

// Why lines are written this way.
//
// On a camera standard error is a pipe to `logger` (the init script sets it
// up so), or a serial console. Should the reader hang, or the console be
// slow (115,200 baud: about 11 KB a second) or stopped by flow control, a
// plain write waits: every channel thread would stop in its next log line,
// keep-alives unanswered. Writing without waiting does not do either: a
// terminal's poll says "room" only while fewer than 256 bytes are queued, so
// a burst loses whole lines that the console could have shown a moment
// later; and a terminal's non-blocking write with output processing can stop
// between a line and its line end, which glues the next line on.
//
// So the channels never write: a line for a pipe, a terminal or a socket is
// copied into a queue in memory, and one writer thread writes the queue in
// order with ordinary blocking writes through the description the service
// was given (its flags untouched: other processes share it). Only the writer
// waits for the reader. A queue that is full drops whole lines and counts
// them; the count is written as one line before the next line that goes out,
// or as soon as the queue is empty. The queue is bounded (KORVO_LOG_QUEUE
// bytes), and costs nothing while output flows.
//
// A write of at most PIPE_BUF bytes to a pipe is all-or-nothing. A longer one
// is cut where the pipe fills, and another writer's bytes could land in
// between; so the writer sends a longer line only when the pipe has room for
// all of it (the kernel then fills its pages in one go under the pipe's own
// lock), counted from the bytes queued (FIONREAD) and the capacity
// (F_GETPIPE_SZ), queued bytes counted twice since a page may be left part
// empty. A line longer than the whole pipe can never go in whole and is
// dropped.
//
// A regular file or /dev/null is written directly from the writing thread,
// as before: every line is kept, and a file does not hold its writer.
namespace {

struct Outputs {
  LogSink sink[3];
  LogWriter writer;
  bool writer_on;
};
Outputs Service = {{{0, false, false}, {1, false, false}, {2, false, false}}, {}, false};

}  // namespace

struct LogLine {
  LogLine* next;
  LogSink sink;
  unsigned dropped_before;  // lines dropped just before this one
  bool beyond;              // taken beyond the queue's bound
  size_t len;
  char text[1];
};

namespace {

// Writes all of buf, waiting as long as the output needs; a description
// someone else made non-blocking is waited on with poll. False when the
// output failed (its reader gone, an error).
bool WriteWhole(const LogSink& sink, const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = sink.socket ? send(sink.fd, buf + done, len - done, MSG_NOSIGNAL)
                            : write(sink.fd, buf + done, len - done);
    if (n > 0) {
      done += (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {sink.fd, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

// For a line longer than PIPE_BUF to a pipe: waits until the pipe can take
// it whole in one write. False when it never can (longer than the pipe, or
// the pipe cannot be measured).
bool WaitForPipeRoom(int fd, size_t len) {
  long page = getpagesize();  // (sysconf would bring in the C library's whole table)
  for (;;) {
    int queued = -1;
    int cap = fcntl(fd, F_GETPIPE_SZ);
    if (cap <= 0 || ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return false;
    if (len > (size_t)cap) return false;
    if (queued == 0 ||
        (size_t)cap >= len + 2 * (size_t)queued + (size_t)(page > 0 ? page : PIPE_BUF))
      return true;
    SleepMs(20);
  }
}

// Writes one queued line as the rules above say. False when it did not go out.
bool WriteQueued(const LogLine* l) {
  if (l->len > PIPE_BUF) {
    struct stat st;
    if (fstat(l->sink.fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
        !WaitForPipeRoom(l->sink.fd, l->len))
      return false;
  }
  return WriteWhole(l->sink, l->text, l->len);
}

// The line that says how many lines were lost, in the log's own form.
bool WriteDropped(const LogSink& sink, unsigned lost) {
  char line[96];
  int n = Format(line, sizeof line, "[%s]F:%s, L:%d, %u log lines dropped: output too slow\n",
                 KORVO_LOG_TAG, "LogWriter", __LINE__, lost);
  return n > 0 && WriteWhole(sink, line, (size_t)n);
}

void* WriterBody(void* arg) {
  LogWriter* w = (LogWriter*)arg;
  unsigned lost = 0;  // lines lost and not yet said
  LogSink lost_to = {STDERR_FILENO, true, false};
  pthread_mutex_lock(&w->mutex);
  for (;;) {
    while (w->head == nullptr && w->dropped == 0) {
      pthread_mutex_unlock(&w->mutex);
      (void)sem_wait(&w->work);  // a signal's EINTR only looks again
      pthread_mutex_lock(&w->mutex);
    }
    LogLine* l = w->head;
    if (l != nullptr) {
      w->head = l->next;
      if (w->head == nullptr) w->tail = nullptr;
      w->queued -= l->len;
      if (l->beyond) w->long_waiting = false;
      lost += l->dropped_before;
      lost_to = l->sink;
    } else {
      lost += w->dropped;
      lost_to = w->lost_to;
      w->dropped = 0;
    }
    w->writing = true;
    pthread_mutex_unlock(&w->mutex);
    // Said before the line that follows the gap, or as soon as the queue is
    // empty. When even that cannot be written, it waits for the next line.
    if (lost > 0 && WriteDropped(lost_to, lost)) lost = 0;
    if (l != nullptr) {
      if (!WriteQueued(l)) ++lost;
      free(l);
    }
    pthread_mutex_lock(&w->mutex);
    w->writing = false;
  }
  return nullptr;
}

// Flushes the service's queue as the process exits: the last lines of a
// start-up that ends are the ones that say why. A reader that is stuck
// holds the exit 2 s at most.
void DrainAtExit() { (void)DrainLogWriter(&Service.writer, 2000); }

}  // namespace

LogSink MakeLogSink(int fd) {
  LogSink sink = {fd, false, false};
  struct stat st;
  if (fstat(fd, &st) != 0) return sink;
  sink.socket = S_ISSOCK(st.st_mode);
  sink.queued = sink.socket || S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd));
  return sink;
}

int StartLogWriter(LogWriter* w, size_t cap) {
  pthread_mutex_init(&w->mutex, nullptr);
  if (sem_init(&w->work, 0, 0) != 0) return errno;
  w->head = w->tail = nullptr;
  w->queued = 0;
  w->cap = cap;
  w->dropped = 0;
  w->long_waiting = false;
  w->lost_to.fd = STDERR_FILENO;
  w->lost_to.queued = true;
  w->lost_to.socket = false;
  w->writing = false;
  pthread_t t;  // lives as long as the process, never joined
  return StartThread(&t, WriterBody, w);
}

bool QueueLogLine(LogWriter* w, const LogSink& sink, const char* buf, size_t len) {
  // Allocated before the lock: the lock is held only to link the line in.
  LogLine* l = (LogLine*)malloc(sizeof(LogLine) + len);
  if (l != nullptr) {
    l->next = nullptr;
    l->sink = sink;
    l->len = len;
    memcpy(l->text, buf, len);
  }
  pthread_mutex_lock(&w->mutex);
  // One line beyond the bound may wait besides (a long argument echoed
  // back), so that a flowing output still gets it whole.
  bool beyond = w->queued + len > w->cap;
  bool fits = l != nullptr && (!beyond || !w->long_waiting);
  if (fits) {
    l->beyond = beyond;
    w->long_waiting = w->long_waiting || beyond;
    l->dropped_before = w->dropped;
    w->dropped = 0;
    if (w->tail != nullptr) {
      w->tail->next = l;
    } else {
      w->head = l;
    }
    w->tail = l;
    w->queued += len;
  } else {
    ++w->dropped;
    w->lost_to = sink;
  }
  pthread_mutex_unlock(&w->mutex);
  (void)sem_post(&w->work);
  if (!fits) free(l);
  return fits;
}

bool DrainLogWriter(LogWriter* w, long long timeout_ms) {
  // Looked at every 10 ms: used only as the process ends, and by tests.
  long long until = MonotonicMs() + timeout_ms;
  for (;;) {
    pthread_mutex_lock(&w->mutex);
    bool empty = w->head == nullptr && !w->writing;
    pthread_mutex_unlock(&w->mutex);
    if (empty || MonotonicMs() >= until) return empty;
    SleepMs(10);
  }
}

void PrepareLogOutputs() {
  Outputs& o = Service;
  o.sink[1] = MakeLogSink(STDOUT_FILENO);
  o.sink[2] = MakeLogSink(STDERR_FILENO);
  if (!o.sink[1].queued && !o.sink[2].queued) return;
  // Without the thread (no memory for it) the lines are written directly:
  // every one kept, the writing thread waiting as it must.
  if (StartLogWriter(&o.writer, KORVO_LOG_QUEUE) != 0) {
    o.sink[1].queued = o.sink[2].queued = false;
    return;
  }
  o.writer_on = true;
  atexit(DrainAtExit);
}

bool WriteLogLine(int std_fd, const char* buf, size_t len) {
  if (std_fd != STDOUT_FILENO && std_fd != STDERR_FILENO) return false;
  const LogSink& sink = Service.sink[std_fd];
  if (sink.queued && Service.writer_on) return QueueLogLine(&Service.writer, sink, buf, len);
  return WriteAll(sink.fd, buf, len) == (ssize_t)len;
}
