#include "status/http_server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "channel/channel_types.h"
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

// The whole answer goes out in one buffer: header then body, nothing after,
// before the deadline (a reader too slow for it is dropped).
static void SendAnswer(int fd, const char* header, const char* body, long long deadline_ms) {
  size_t body_len = strlen(body);
  size_t cap = body_len + 256;
  char* answer = (char*)malloc(cap);
  if (answer == nullptr) return;
  int head_len = snprintf(answer, cap, header, (unsigned long)body_len);
  if (head_len > 0 && (size_t)head_len + body_len < cap) {
    memcpy(answer + head_len, body, body_len);
    // A peer that has gone, or is too slow, fails only this write. A slow
    // one is dropped: the close then resets the connection instead of
    // leaving the rest of the answer queued for it.
    if (WriteAllBy(fd, answer, (size_t)head_len + body_len, deadline_ms) < 0 &&
        errno == ETIMEDOUT) {
      struct linger drop = {1, 0};
      (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    }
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

// One receive (with recv_flags), then the answer, written within
// KORVO_HTTP_CONN_TIMEOUT seconds.
static void AnswerConnection(int fd, const HttpServerJob* job, int recv_flags) {
  char request[kRequestSize + 1];
  ssize_t n;
  do {
    n = recv(fd, request, kRequestSize, recv_flags);
  } while (n < 0 && errno == EINTR);
  request[n > 0 ? n : 0] = '\0';
  long long deadline = MonotonicMs() + KORVO_HTTP_CONN_TIMEOUT * 1000LL;
  HttpAnswer what = DecideHttpAnswer(request, job->http_disable_add);
  if (what == kHttpStatus) {
    SendAnswer(fd, kJsonHeader, getJsonString(job->table, job->channel_count, JsonServe),
               deadline);
  } else if (what == kHttpPage) {
    SendAnswer(fd, kHtmlHeader,
               getHtmlString(job->table, job->channel_count, job->http_camera_mode,
                             job->http_logo_text, job->http_reg_site, job->http_logo_url,
                             job->http_add_url),
               deadline);
  }
  DiscardPending(fd, request, sizeof request);
}

void ServeHttpConnection(int fd, const HttpServerJob* job) {
  // Best effort: a socket without a limit is still served.
  (void)SetRecvTimeout(fd, KORVO_HTTP_CONN_TIMEOUT);
  AnswerConnection(fd, job, 0);
}

namespace {

// Accepted connections whose request has not arrived yet, oldest first. A
// client that connects and stays silent (browsers open spare connections
// ahead of need; anyone on the LAN may open many) must not keep the others
// waiting: the server waits on all of them at once and answers whichever
// request is in first. Each gets KORVO_HTTP_CONN_TIMEOUT seconds to send it.
const int kWaitingMax = 64;
// When the set is full, a connection silent this long may be dropped to make
// room; a younger one may be a client about to send.
const long long kSilentDropMs = 1000;

struct Waiting {
  int fd;
  long long since_ms;  // accepted at
  bool ready;          // its request (or its end) was in at the last look
};

struct WaitingSet {
  Waiting w[kWaitingMax];
  int n;
};

long long DeadlineOf(const Waiting& w) { return w.since_ms + KORVO_HTTP_CONN_TIMEOUT * 1000LL; }

// Removes entry i, keeping the order; returns its descriptor.
int TakeWaiting(WaitingSet* ws, int i) {
  int fd = ws->w[i].fd;
  for (int k = i + 1; k < ws->n; ++k) ws->w[k - 1] = ws->w[k];
  --ws->n;
  return fd;
}

void CloseConnection(int* fd) {
  if (CloseFd(fd) != 0) KDEBUG_AS("main", "close(connfd)\n");
}

// Polls the listener (when listen_fd >= 0) and the waiting connections for at
// most max_wait_ms (-1: no limit of its own) or until the earliest deadline;
// marks ready ones. True when the listener has a connection (or an error).
bool PollWaiting(int listen_fd, WaitingSet* ws, long long max_wait_ms) {
  struct pollfd p[kWaitingMax + 1];
  p[0].fd = listen_fd;  // a negative descriptor is left out by poll
  p[0].events = POLLIN;
  p[0].revents = 0;
  long long wait = max_wait_ms;
  long long now = MonotonicMs();
  for (int i = 0; i < ws->n; ++i) {
    p[i + 1].fd = ws->w[i].fd;
    p[i + 1].events = POLLIN;
    p[i + 1].revents = 0;
    long long left = DeadlineOf(ws->w[i]) - now;
    if (left < 0) left = 0;
    if (wait < 0 || left < wait) wait = left;
  }
  if (poll(p, (nfds_t)ws->n + 1, (int)wait) < 0) {
    if (errno != EINTR) SleepSeconds(1);
    return false;
  }
  for (int i = 0; i < ws->n; ++i) ws->w[i].ready = p[i + 1].revents != 0;
  return p[0].revents != 0;
}

// Index of the first waiting connection to answer: the oldest whose request
// is in, or whose time to send one has passed; -1 when none.
int NextToAnswer(const WaitingSet* ws) {
  long long now = MonotonicMs();
  for (int i = 0; i < ws->n; ++i)
    if (ws->w[i].ready || DeadlineOf(ws->w[i]) <= now) return i;
  return -1;
}

// Marks the waiting connections whose request is in now, without waiting
// (the listener left out).
void RefreshReady(WaitingSet* ws) { (void)PollWaiting(-1, ws, 0); }

// The oldest connection that may be dropped for room: silent for at least
// kSilentDropMs. -1 when none.
int OldestSilent(const WaitingSet* ws) {
  long long now = MonotonicMs();
  for (int i = 0; i < ws->n; ++i)
    if (!ws->w[i].ready && now - ws->w[i].since_ms >= kSilentDropMs) return i;
  return -1;
}

// True when one more connection can be taken, dropping the oldest silent one
// when the set is full.
bool MakeRoom(WaitingSet* ws) {
  if (ws->n < kWaitingMax) return true;
  RefreshReady(ws);
  int i = OldestSilent(ws);
  if (i < 0) return false;
  int fd = TakeWaiting(ws, i);
  CloseConnection(&fd);
  return true;
}

// Takes the connections the listener holds into the set, as room allows.
void AcceptWaiting(int listen_fd, WaitingSet* ws) {
  while (MakeRoom(ws)) {
    int fd = AcceptCloexec(listen_fd);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return;
      KDEBUG_AS("main", "http accept error\n");
      SleepSeconds(1);
      return;
    }
    Waiting& w = ws->w[ws->n++];
    w.fd = fd;
    w.since_ms = MonotonicMs();
    w.ready = false;
  }
}

}  // namespace

void RunHttpServer(const HttpServerJob* job) {
  int listen_fd = OpenHttpListener(job->http_port);
  // Taking connections never blocks: one that vanished between the poll and
  // the accept leaves nothing to wait for.
  if (listen_fd >= 0) {
    int fl = fcntl(listen_fd, F_GETFL);
    if (fl >= 0) (void)fcntl(listen_fd, F_SETFL, fl | O_NONBLOCK);
  }
  WaitingSet ws;
  ws.n = 0;
  for (;;) {
    // A full set of connections that may not be dropped yet: new ones wait
    // in the backlog, looked at again within a short while.
    bool full = ws.n == kWaitingMax && OldestSilent(&ws) < 0;
    bool incoming =
        listen_fd < 0 || PollWaiting(full ? -1 : listen_fd, &ws, full ? 100 : -1);
    int i = NextToAnswer(&ws);
    if (i >= 0) {
      int fd = TakeWaiting(&ws, i);
      // Its request is in (or its time is up): this receive does not wait.
      AnswerConnection(fd, job, MSG_DONTWAIT);
      CloseConnection(&fd);
    }
    if (incoming) AcceptWaiting(listen_fd, &ws);
  }
}
