// One receive from the cloud on a registered channel connection (at most 256
// bytes, judged as text up to its first zero byte): start command, keep-alive
// or bad message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "channel/chloop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) size = 256;  // one receive of the channel loop
  char buf[258];
  memcpy(buf, data, size);
  buf[size] = '\0';
  CloudMessage kind = ClassifyCloudMessage(buf);
  // Only the bytes before the first zero byte take part.
  size_t text = strlen(buf);
  char copy[258];
  memcpy(copy, buf, text + 1);
  if (ClassifyCloudMessage(copy) != kind) abort();
  if (kind == kCloudStart && strstr(buf, "RTSP") == nullptr) abort();
  if (kind == kCloudKeepAlive && strstr(buf, "\r\n\r\n") == nullptr) abort();
  return 0;
}
