// One entry of the stream list through the URL patterns: whatever the text,
// the parse fills terminated fields within their capacities, or nothing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "channel/stream_url.h"
#include "core/text.h"

static void CheckField(const char* f, size_t cap) {
  if (memchr(f, '\0', cap) == nullptr) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string entry((const char*)data, size);
  ChannelInfo* ch = new ChannelInfo();
  memset(ch->host, 'h', sizeof ch->host);  // a failed parse must leave these alone
  ch->port = -7;
  if (ParseStreamUrl(entry.c_str(), ch) == 1) {
    CheckField(ch->host, sizeof ch->host);
    CheckField(ch->login, sizeof ch->login);
    CheckField(ch->password, sizeof ch->password);
    CheckField(ch->path, sizeof ch->path);
    if (strncmp(entry.c_str(), "rtsp://", 7) != 0) abort();
    if (ch->host[0] == '\0') abort();
  } else if (ch->port != -7 || ch->host[0] != 'h') {
    abort();
  }
  delete ch;
  // The stream list's count of entries.
  (void)countSubstr(entry.c_str(), ",");
  return 0;
}
