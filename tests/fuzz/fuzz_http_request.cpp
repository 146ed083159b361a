// A request on the local HTTP port, through the server's own loop (ServeHttp)
// on 127.0.0.1: one connection, the request sent and the sending side shut,
// the answer read until the server closes. The request-to-answer decision on
// the text the one receive takes (at most 4096 bytes, up to the first zero
// byte) says what must come: nothing, or the status answer or the page with a
// well-formed head whose length matches the body.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "channel/channel_table.h"
#include "status/http_server.h"

namespace {

// One server per mode (http_disable_add, http_camera_mode): each job stays
// as its server reads it.
HttpServerJob jobs[4];
int ports[4];

// The channel table every server answers from, filled before any starts.
const ChannelInfo* MakeTable() {
  static ChannelInfo table[2];
  static const RelayAddress relay = {"127.0.0.1", 5511, nullptr};
  static const ChannelShared shared = {&relay, "AABBCCDDEEFF", "", "SOLVI", "sample_dev_code",
                                       kRealPace, {0}};
  const char* urls[] = {"rtsp://admin:pw@127.0.0.1:554/ch1/0", "rtsp://127.0.0.1/ch<&>\"1"};
  for (int i = 0; i < 2; ++i) {
    InitChannel(&table[i], i, urls[i], &shared);
    table[i].status.store((char)('0' + i));
  }
  return table;
}

void* Serve(void* job) {
  HttpServerJob* j = (HttpServerJob*)job;
  ServeHttp(j->http_port, j);  // the listening socket, in place of the port
  return nullptr;
}

// A listening socket on 127.0.0.1 and a free port, served by a thread.
int StartServer(HttpServerJob* job) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &len) != 0)
    abort();
  job->http_port = fd;
  pthread_t t;
  if (pthread_create(&t, nullptr, Serve, job) != 0) abort();
  return ntohs(a.sin_port);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (fd < 0) abort();
  // libFuzzer's timer signal may interrupt the connect; the connection then
  // goes on by itself, and is complete once the socket is writable.
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    if (errno != EINTR) abort();
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    while (poll(&p, 1, 30000) < 0 && errno == EINTR) {
    }
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) abort();
  }
  // The server answers within its 3 s; no answer in 30 s is a hang.
  struct timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (n < 0 && errno == EAGAIN) abort();  // no end within the time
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
  const ChannelInfo* table = MakeTable();
  for (int mode = 0; mode < 4; ++mode) {
    HttpServerJob& j = jobs[mode];
    j.http_disable_add = (mode & 1) ? 1 : 0;
    j.http_camera_mode = (mode & 2) ? 1 : 0;
    j.http_logo_text = "SOLVI";
    j.http_reg_site = "http://127.0.0.1:8090";
    j.http_logo_url = "";
    j.http_add_url = "http://127.0.0.1:8090/addcamera.php";
    j.table = table;
    j.channel_count = 2;
    ports[mode] = StartServer(&j);
  }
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
  mode &= 3;
  signal(SIGPIPE, SIG_IGN);  // a request the server left unread may reset the connection

  // What the one receive delivers: at most 4096 bytes, up to the first zero byte.
  size_t got = size < 4096 ? size : 4096;
  std::string text((const char*)data, got);
  text = text.c_str();
  HttpAnswer what = DecideHttpAnswer(text.c_str(), jobs[mode].http_disable_add);

  int fd = Connect(ports[mode]);
  for (size_t sent = 0; sent < size;) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += (size_t)n;
    } else if (errno == ECONNRESET || errno == EPIPE) {
      break;
    } else if (errno != EINTR) {
      abort();
    }
  }
  shutdown(fd, SHUT_WR);
  std::string answer = ReadAll(fd);
  close(fd);
  if (what == kHttpNothing && !answer.empty()) abort();
  if (what == kHttpStatus) CheckAnswer(answer, "application/json");
  if (what == kHttpPage) CheckAnswer(answer, "text/html");
  return 0;
}
