// Where log lines go: standard error (and, for a bad cloud message, standard
// output). A reader that stops reading must never hold the service, so a
// line that its output cannot take at once, whole, is dropped; a line is
// written whole or not at all, never mixed with another.
#pragma once

#include <stddef.h>

// How lines reach one output.
enum LogOutputKind {
  kLogDirect,          // a file, /dev/null: written as before, waiting as they do
  kLogPipe,            // a pipe or FIFO, through a description of its own that never waits
  kLogSharedPipe,      // a pipe or FIFO whose description is shared (no private one could be had)
  kLogSocket,          // a socket: each send asked not to wait
  kLogTerminal,        // a terminal, through a description of its own that never waits
  kLogSharedTerminal,  // a terminal whose description is shared
};

struct LogOutput {
  int fd;  // the descriptor written to (a private one for kLogPipe)
  LogOutputKind kind;
};

// The output for the open descriptor fd: the kind its file asks for; for a
// pipe or a terminal, a private non-blocking description of it when allow_private is true
// and one can be had (/proc is mounted and lets it be reopened). The
// description fd names is never changed: other processes may share it.
LogOutput MakeLogOutput(int fd, bool allow_private);

// Writes len bytes (one line) to out: whole, or not at all when the output
// cannot take them all at once. True when the line went out.
bool WriteLogOutput(const LogOutput& out, const char* buf, size_t len);

// Sets up standard output and standard error as log outputs. Call once at
// start, before any other thread runs and after the standard descriptors are
// open. Until then lines are written to descriptors 1 and 2 directly.
void PrepareLogOutputs();

// Writes one line to standard output (std_fd 1) or standard error (2) as
// WriteLogOutput does. True when it went out.
bool WriteLogLine(int std_fd, const char* buf, size_t len);
