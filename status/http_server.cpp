#include "status/http_server.h"

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "channel/channel_table.h"
#include "core/libc_compat.h"
#include "core/log.h"
#include "core/netio.h"
#include "defaults.h"
#include "status/pages.h"
#include "status/status_doc.h"

static const char kStatusMarker[] = "GET /status/json";
static const size_t kRequestSize = 4096;

static const char kJsonHeader[] =
    "HTTP/1.1 200 OK\r\nServer: Golang\r\nCache-Control: no-cache\r\n"
    "Content-Type: application/json; charset=utf-8\r\nContent-Length: %lu\r\n"
    "Connection: Closed\r\n\r\n";
static const char kHtmlHeader[] =
    "HTTP/1.1 200 OK\r\nServer: Golang\r\nCache-Control: no-cache\r\n"
    "Content-Type: text/html; charset=utf-8\r\nContent-Length: %lu\r\n"
    "Connection: Closed\r\n\r\n";

int OpenHttpListener(int port) {
  int fd = SocketCloexec(AF_INET, SOCK_STREAM);
  if (fd < 0) {
    KDEBUG_AS("main", "socket error\n");
    return -1;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    KDEBUG_AS("main", "http setsockopt error\n");
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons((uint16_t)port);
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    KDEBUG_AS("main", "http bind error\n");
    // Listening now would pick a random port on every address; accepting on
    // the unbound socket fails instead, and the server loop pauses.
    return fd;
  }
  if (listen(fd, 4096) != 0) KDEBUG_AS("main", "listen error\n");
  return fd;
}

// The whole answer goes out in one buffer: header then body, nothing after.
static void SendAnswer(int fd, const char* header, const char* body) {
  size_t body_len = strlen(body);
  size_t cap = body_len + 256;
  char* answer = (char*)malloc(cap);
  if (answer == nullptr) return;
  int head_len = snprintf(answer, cap, header, (unsigned long)body_len);
  if (head_len > 0 && (size_t)head_len + body_len < cap) {
    memcpy(answer + head_len, body, body_len);
    // A peer that has gone fails only this write.
    (void)WriteAll(fd, answer, (size_t)head_len + body_len);
  }
  free(answer);
}

// Request bytes past the one receive are dropped unread. Closing with them
// still queued would reset the connection, and a reset can cost the client
// the answer it has not read yet. Only what has already arrived is taken.
static void DiscardPending(int fd, char* buf, size_t cap) {
  for (int i = 0; i < 16; ++i) {
    if (recv(fd, buf, cap, MSG_DONTWAIT) <= 0) return;
  }
}

HttpAnswer DecideHttpAnswer(const char* request, int http_disable_add) {
  if (strstr(request, kStatusMarker) != nullptr) return kHttpStatus;
  return http_disable_add == 1 ? kHttpNothing : kHttpPage;
}

void ServeHttpConnection(int fd, const ServiceSettings* s) {
  // Best effort: a socket without limits is still served.
  (void)SetRecvTimeout(fd, KORVO_HTTP_CONN_TIMEOUT);
  (void)SetSendTimeout(fd, KORVO_HTTP_CONN_TIMEOUT);
  char request[kRequestSize + 1];
  ssize_t n = RecvSome(fd, request, kRequestSize);
  request[n > 0 ? n : 0] = '\0';
  HttpAnswer what = DecideHttpAnswer(request, s->http_disable_add);
  if (what == kHttpStatus) {
    SendAnswer(fd, kJsonHeader, getJsonString(ChannelTable, JsonServe));
  } else if (what == kHttpPage) {
    SendAnswer(fd, kHtmlHeader,
               getHtmlString(ChannelTable, s->http_camera_mode, s->http_logo_text,
                             s->http_reg_site, s->http_logo_url, s->http_add_url));
  }
  DiscardPending(fd, request, sizeof request);
}

void RunHttpServer(const ServiceSettings* s) {
  int listen_fd = OpenHttpListener(s->http_port);
  for (;;) {
    int fd = AcceptCloexec(listen_fd);
    if (fd < 0) {
      KDEBUG_AS("main", "http accept error\n");
      SleepSeconds(1);
      continue;
    }
    ServeHttpConnection(fd, s);
    if (CloseFd(&fd) != 0) KDEBUG_AS("main", "close(connfd)\n");
  }
}
