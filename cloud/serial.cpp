#include "cloud/serial.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <vector>

#include "core/libc_compat.h"
#include "core/log.h"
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

int GetUUIDEZ(char* serial) {
  // Start-up is single-threaded here, so the environment may be changed.
  SanitizeShellEnvironment();
  // The pipe is closed without reading the rest of the output: a command
  // that goes on writing must then be ended by SIGPIPE (start-up unblocks
  // it, should the starter have blocked it). The service ignores
  // that signal (and an init system may start it so); the command is started
  // with the default disposition. Single-threaded here, so the process-wide
  // change is seen by no one else.
  struct sigaction dfl, old;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  bool swapped = sigaction(SIGPIPE, &dfl, &old) == 0;
  FILE* p = PopenReadCloexec("prtHardInfo");
  if (swapped) (void)sigaction(SIGPIPE, &old, nullptr);
  if (p == nullptr) {
    KLOG("Failed to run command \n");
    exit(1);
  }
  char line[1024];
  char found[1024];
  int result = 0;
  // Only the second line is examined, and once it has been the pipe is
  // closed, whatever it gave: the rest is never read, so a command that
  // never stops writing cannot hold start-up (it ends on SIGPIPE, above).
  for (int n = 1; n <= 2 && fgets(line, kReadLimit, p) != nullptr; ++n) {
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
  // Waits for the command, which has ended or ends at its next write.
  pclose(p);
  return result;
}
