// The hardware-information command's output, read line by line as the serial
// reader reads it (1022 characters at most per line); the second line goes
// through the serial parse.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cloud/serial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t kLine = 1022;  // what one read of 1023 bytes holds
  size_t pos = 0;
  for (int n = 1; pos < size && n <= 2; ++n) {
    size_t len = 0;
    while (pos + len < size && len < kLine) {
      if (data[pos + len++] == '\n') break;
    }
    if (n == 2) {
      char line[1024];
      memcpy(line, data + pos, len);
      line[len] = '\0';
      char found[1024];
      // A third sub-field of only line ends and blanks gives an empty serial
      // (start-up then falls back to the hardware address).
      if (ParseSerialLine(line, found) == 1) {
        if (strlen(found) >= sizeof line) abort();
        if (strpbrk(found, "\r\n CR") != nullptr) abort();
      }
    }
    pos += len;
  }
  return 0;
}
