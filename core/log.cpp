#include "core/log.h"

#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/format.h"
#include "core/log_output.h"
#include "core/netio.h"
#include "defaults.h"

int EnableDubug = 0;

// Formats the prefix and the message into one buffer and writes it whole.
// Short lines use the stack; a line longer than that (a many-kilobyte argument
// echoed back) gets a heap buffer of its exact size.
void LogWrite(const char* routine, int line, const char* fmt, ...) {
  char small[512];
  int head = Format(small, sizeof small, "[%s]F:%s, L:%d, ", KORVO_LOG_TAG, routine, line);
  if (head < 0) return;
  va_list ap;
  va_start(ap, fmt);
  int body = FormatV(nullptr, 0, fmt, ap);
  va_end(ap);
  if (body < 0) return;
  size_t total = (size_t)head + (size_t)body;
  char* buf = small;
  if (total + 1 > sizeof small) {
    buf = (char*)malloc(total + 1);
    if (buf == nullptr) return;
    Format(buf, total + 1, "[%s]F:%s, L:%d, ", KORVO_LOG_TAG, routine, line);
  }
  va_start(ap, fmt);
  FormatV(buf + head, (size_t)body + 1, fmt, ap);
  va_end(ap);
  // Whole or not at all, never waiting for a stuck reader (core/log_output.h).
  WriteLogLine(STDERR_FILENO, buf, total);
  if (buf != small) free(buf);
}

bool OfflineDue(std::atomic<int>* slot) {
  if (EnableDubug == 1) return true;
  // Seconds of the monotonic clock, plus one: 0 means never written.
  int now = (int)(MonotonicMs() / 1000) + 1;
  int last = slot->load();
  if (last != 0 && now - last < 600) return false;
  return slot->compare_exchange_strong(last, now);
}
