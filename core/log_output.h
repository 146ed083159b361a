// Where log lines go: standard error (and, for a bad cloud message, standard
// output). A line is written whole or dropped whole, never cut, never glued
// to another, and no thread of the service ever waits on the log: lines for
// a pipe, a terminal or a socket are queued in memory (bounded) and written
// by a writer thread of their own; when the queue is full a line is dropped,
// and once output flows again one line says how many were.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>

// One output: its descriptor, and how lines reach it.
struct LogSink {
  int fd;
  bool queued;  // a pipe, FIFO, terminal or socket: through the writer thread
  bool socket;  // sent with MSG_NOSIGNAL
};

// The sink for the open descriptor fd. A regular file or a device that is not
// a terminal (/dev/null) is written directly, as before, keeping every line;
// anything that a reader can hold up is queued. The descriptor's open file
// description is never changed: other processes may share it.
LogSink MakeLogSink(int fd);

struct LogLine;

// A writer thread with its queue. Lines wait in memory up to cap bytes in
// all, and one line beyond that (a long one); the thread writes them in order with ordinary blocking writes (so a
// terminal's output processing and a pipe's atomic writes work as meant).
struct LogWriter {
  pthread_mutex_t mutex;
  sem_t work;  // posted when a line is queued, or dropped
  LogLine* head;
  LogLine* tail;
  size_t queued;      // bytes of the lines waiting
  size_t cap;         // at most this many bytes wait
  unsigned dropped;   // lines dropped since the last line queued
  LogSink lost_to;    // where the last of them was to go
  bool writing;       // the thread holds a line
  bool long_waiting;  // a line taken beyond cap waits
};

// Sets up w with room for cap bytes of lines and starts its thread. 0, or an
// errno value when the thread could not be started (w then unused).
int StartLogWriter(LogWriter* w, size_t cap);

// Queues one line (len bytes) for sink; never waits for the output. False
// when it was dropped (the queue full, or no memory): counted, and said once
// output flows again.
bool QueueLogLine(LogWriter* w, const LogSink& sink, const char* buf, size_t len);

// Waits until every queued line is written, timeout_ms at most. True when
// the queue is empty.
bool DrainLogWriter(LogWriter* w, long long timeout_ms);

// Sets up standard output and standard error as log outputs and, when
// either needs it, starts the service's writer thread (its queue is flushed,
// for a while at most, when the process exits). Call once at start, after
// the standard descriptors are open. Until then lines are written to
// descriptors 1 and 2 directly.
void PrepareLogOutputs();

// Writes one line to standard output (std_fd 1) or standard error (2):
// directly, or through the writer thread. True when written or queued.
bool WriteLogLine(int std_fd, const char* buf, size_t len);
