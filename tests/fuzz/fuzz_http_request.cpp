// A request on the local HTTP port: the request-to-answer decision on the
// text, and the whole answer of one connection over a socket pair (one
// receive of at most 4096 bytes, then the status answer, the page or
// nothing), checked for a well-formed head whose length matches the body.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "channel/channel_table.h"
#include "status/http_server.h"

namespace {

HttpServerJob settings;

void MakeTable() {
  static ChannelInfo table[2];
  static const ChannelShared shared = {"127.0.0.1", 5511, "AABBCCDDEEFF", "", "SOLVI",
                                       "sample_dev_code", kRealPace};
  const char* urls[] = {"rtsp://admin:pw@127.0.0.1:554/ch1/0", "rtsp://127.0.0.1/ch<&>\"1"};
  for (int i = 0; i < 2; ++i) {
    InitChannel(&table[i], i, urls[i], &shared);
    table[i].status.store((char)('0' + i));
  }
  settings.table = table;
  settings.channel_count = 2;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, (size_t)n);
  }
}

// Head and body of an answer; the head's Content-Length must be the body's.
void CheckAnswer(const std::string& a, const char* type) {
  if (a.compare(0, 17, "HTTP/1.1 200 OK\r\n") != 0) abort();
  size_t end = a.find("\r\n\r\n");
  if (end == std::string::npos) abort();
  std::string head = a.substr(0, end);
  if (head.find(type) == std::string::npos) abort();
  size_t cl = head.find("Content-Length: ");
  if (cl == std::string::npos) abort();
  unsigned long len = strtoul(head.c_str() + cl + 16, nullptr, 10);
  if (len != a.size() - end - 4) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  settings.http_logo_text = "SOLVI";
  settings.http_reg_site = "http://127.0.0.1:8090";
  settings.http_logo_url = "";
  settings.http_add_url = "http://127.0.0.1:8090/addcamera.php";
  MakeTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  // The first byte picks http_disable_add and the page kind; the rest is the request.
  int mode = size > 0 ? data[0] : 0;
  if (size > 0) {
    ++data;
    --size;
  }
  settings.http_disable_add = (mode & 1) ? 1 : 0;
  settings.http_camera_mode = (mode & 2) ? 1 : 0;

  // What the one receive delivers: at most 4096 bytes, up to the first zero byte.
  size_t got = size < 4096 ? size : 4096;
  std::string text((const char*)data, got);
  text = text.c_str();
  HttpAnswer what = DecideHttpAnswer(text.c_str(), settings.http_disable_add);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  if (size > 0 && write(sv[0], data, size) != (ssize_t)size) abort();
  shutdown(sv[0], SHUT_WR);
  ServeHttpConnection(sv[1], &settings);
  close(sv[1]);
  std::string answer = ReadAll(sv[0]);
  close(sv[0]);
  if (what == kHttpNothing && !answer.empty()) abort();
  if (what == kHttpStatus) CheckAnswer(answer, "application/json");
  if (what == kHttpPage) CheckAnswer(answer, "text/html");
  return 0;
}
