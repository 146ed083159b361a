#include "status/http_server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "channel/channel_types.h"
#include "core/format.h"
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

// An answer on its way out: the whole answer in one buffer, header then body,
// nothing after; sent as the connection takes it, until its deadline.
struct HttpSending {
  int fd;
  char* answer;  // malloc'd; null when nothing is to be sent
  size_t len;
  size_t sent;
  long long deadline_ms;
};

// The answer to request (a zero-terminated text): malloc'd, with its length
// in *len; null for no answer (or no memory). The document or page is built
// anew into the server's own buffers and copied at once, so the next answer
// may be built while this one is still going out.
static char* BuildAnswer(const char* request, const HttpServerJob* job, size_t* len) {
  const char* header;
  const char* body;
  HttpAnswer what = DecideHttpAnswer(request, job->http_disable_add);
  if (what == kHttpStatus) {
    header = kJsonHeader;
    body = getJsonString(job->table, job->channel_count, JsonServe);
  } else if (what == kHttpPage) {
    header = kHtmlHeader;
    body = getHtmlString(job);
  } else {
    return nullptr;
  }
  size_t body_len = strlen(body);
  size_t cap = body_len + 256;
  char* answer = (char*)malloc(cap);
  if (answer == nullptr) return nullptr;
  int head_len = Format(answer, cap, header, (unsigned long)body_len);
  if (head_len <= 0 || (size_t)head_len + body_len >= cap) {
    free(answer);
    return nullptr;
  }
  memcpy(answer + head_len, body, body_len);
  *len = (size_t)head_len + body_len;
  return answer;
}

// One receive of the request (with recv_flags; with MSG_PEEK the request stays
// queued for a later answer), then its answer, due within
// KORVO_HTTP_CONN_TIMEOUT seconds from now; nothing sent yet.
static HttpSending StartAnswer(int fd, const HttpServerJob* job, int recv_flags) {
  char request[kRequestSize + 1];
  ssize_t n;
  do {
    n = recv(fd, request, kRequestSize, recv_flags);
  } while (n < 0 && errno == EINTR);
  request[n > 0 ? n : 0] = '\0';
  HttpSending out;
  out.fd = fd;
  out.len = 0;
  out.sent = 0;
  out.deadline_ms = MonotonicMs() + KORVO_HTTP_CONN_TIMEOUT * 1000LL;
  out.answer = BuildAnswer(request, job, &out.len);
  return out;
}

enum SendState { kSendDone, kSendMore, kSendFailed };

// Sends what the connection takes now, without waiting.
static SendState SendSome(HttpSending* a) {
  while (a->sent < a->len) {
    ssize_t n = send(a->fd, a->answer + a->sent, a->len - a->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      a->sent += (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return kSendMore;
    } else {
      return kSendFailed;  // the peer has gone: only this answer fails
    }
  }
  return kSendDone;
}

// Request bytes past the one receive are dropped unread. Closing with them
// still queued would reset the connection, and a reset can cost the client
// the answer it has not read yet. Only what has already arrived is taken.
static void DiscardPending(int fd) {
  char buf[kRequestSize];
  for (int i = 0; i < 16; ++i) {
    if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
  }
}

static void CloseConnection(int* fd) {
  if (CloseFd(fd) != 0) KDEBUG_AS("main", "close(connfd)\n");
}

// True when the connection's send buffer has room for the whole answer. The
// kernel may take more at once (what it sends on at once frees room), never
// less on a new connection, whose buffer is empty.
static bool RoomForWhole(const HttpSending* a) {
  int room = 0;
  socklen_t n = sizeof room;
  return getsockopt(a->fd, SOL_SOCKET, SO_SNDBUF, &room, &n) == 0 && a->len <= (size_t)room;
}

// Ends an answer and its connection. A reader too slow for its deadline
// (late) is dropped: the close then resets the connection instead of leaving
// the rest of the answer queued for it.
static void FinishAnswer(HttpSending* a, bool late) {
  if (late) {
    struct linger drop = {1, 0};
    (void)setsockopt(a->fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
  } else {
    DiscardPending(a->fd);
  }
  free(a->answer);
  a->answer = nullptr;
  CloseConnection(&a->fd);
}

HttpAnswer DecideHttpAnswer(const char* request, int http_disable_add) {
  if (strstr(request, kStatusMarker) != nullptr) return kHttpStatus;
  return http_disable_add == 1 ? kHttpNothing : kHttpPage;
}

namespace {

// Accepted connections whose request has not arrived yet, oldest first. A
// client that connects and stays silent (browsers open spare connections
// ahead of need; anyone on the LAN may open many) must not keep the others
// waiting: the server waits on all of them at once and answers whichever
// request is in first. Each gets KORVO_HTTP_CONN_TIMEOUT seconds to send it.
// When all places are taken and more connections wait to be accepted, the
// oldest silent one goes, whatever its age: a client that has connected
// sends its request at once, so one still silent after 64 newer connections
// came is a flood's, and intake keeps up with any rate of connections.
const int kWaitingMax = 64;
// Answers going out at once, each as its connection takes it and each within
// its own deadline, so a reader that takes its answer slowly (or not at all)
// holds no one else. Each holds its answer (up to the page's 128 KiB) until
// it is sent: the number is bounded. When all are taken, an answer with room
// in its connection's send buffer still goes out at once, needing no place;
// a larger one waits until a place is free (the next ends within its
// deadline).
const int kSendingMax = 16;

struct Waiting {
  int fd;
  long long since_ms;  // accepted at
  bool ready;          // its request (or its end) was in at the last look
  bool held;           // its answer needs a place: not looked at while none is free
};

struct Server {
  Waiting w[kWaitingMax];
  int waiting;
  HttpSending s[kSendingMax];
  int sending;
};

long long DeadlineOf(const Waiting& w) { return w.since_ms + KORVO_HTTP_CONN_TIMEOUT * 1000LL; }

// Whether waiting connection w is looked at (polled, answered) now: held ones
// only once a place is free.
bool LookAt(const Server* sv, const Waiting& w) { return !w.held || sv->sending < kSendingMax; }

// Removes waiting entry i, keeping the order; returns its descriptor.
int TakeWaiting(Server* sv, int i) {
  int fd = sv->w[i].fd;
  for (int k = i + 1; k < sv->waiting; ++k) sv->w[k - 1] = sv->w[k];
  --sv->waiting;
  return fd;
}

// The oldest waiting connection whose request has not come: -1 when none.
int OldestSilent(const Server* sv) {
  for (int i = 0; i < sv->waiting; ++i)
    if (!sv->w[i].ready) return i;
  return -1;
}

// Polls the listener (when listen_fd >= 0), the waiting connections for
// their request (those held only while a place is free: else they could only
// be looked at again and again) and the answers going out for room, for at most
// max_wait_ms (-1: no limit of its own) or until the earliest deadline; marks
// ready waiting connections and sends what the answers' connections take,
// ending those done, failed or late. True when the listener has a
// connection (or an error).
bool PollServer(int listen_fd, Server* sv, long long max_wait_ms) {
  struct pollfd p[1 + kWaitingMax + kSendingMax];
  p[0].fd = listen_fd;  // a negative descriptor is left out by poll
  p[0].events = POLLIN;
  p[0].revents = 0;
  bool look[kWaitingMax];
  long long wait = max_wait_ms;
  long long now = MonotonicMs();
  int n = 1;
  for (int i = 0; i < sv->waiting; ++i, ++n) {
    look[i] = LookAt(sv, sv->w[i]);
    p[n].fd = look[i] ? sv->w[i].fd : -1;
    p[n].events = POLLIN;
    p[n].revents = 0;
    long long left = DeadlineOf(sv->w[i]) - now;
    if (left < 0) left = 0;
    if (look[i] && (wait < 0 || left < wait)) wait = left;
  }
  for (int i = 0; i < sv->sending; ++i, ++n) {
    p[n].fd = sv->s[i].fd;
    p[n].events = POLLOUT;
    p[n].revents = 0;
    long long left = sv->s[i].deadline_ms - now;
    if (left < 0) left = 0;
    if (wait < 0 || left < wait) wait = left;
  }
  if (poll(p, (nfds_t)n, (int)wait) < 0) {
    if (errno != EINTR) SleepSeconds(1);
    return false;
  }
  for (int i = 0; i < sv->waiting; ++i)
    if (look[i]) sv->w[i].ready = p[1 + i].revents != 0;
  now = MonotonicMs();
  int kept = 0;
  for (int i = 0; i < sv->sending; ++i) {
    HttpSending& a = sv->s[i];
    SendState st = p[1 + sv->waiting + i].revents != 0 ? SendSome(&a) : kSendMore;
    if (st == kSendMore && a.deadline_ms > now) {
      sv->s[kept++] = a;
      continue;
    }
    FinishAnswer(&a, st == kSendMore);
  }
  sv->sending = kept;
  return p[0].revents != 0;
}

// Marks the waiting connections whose request is in now, without waiting.
void RefreshReady(Server* sv) {
  struct pollfd p[kWaitingMax];
  for (int i = 0; i < sv->waiting; ++i) {
    p[i].fd = sv->w[i].fd;
    p[i].events = POLLIN;
    p[i].revents = 0;
  }
  if (poll(p, (nfds_t)sv->waiting, 0) < 0) return;
  for (int i = 0; i < sv->waiting; ++i) sv->w[i].ready = p[i].revents != 0;
}

// Index of the first waiting connection to answer now: the oldest looked at
// whose request is in, or whose time to send one has passed; -1 when none.
int NextToAnswer(const Server* sv) {
  long long now = MonotonicMs();
  for (int i = 0; i < sv->waiting; ++i)
    if (LookAt(sv, sv->w[i]) && (sv->w[i].ready || DeadlineOf(sv->w[i]) <= now)) return i;
  return -1;
}

// Answers the waiting connections whose request is in (or whose time is up),
// oldest first: what each connection takes at once goes now, the rest as it
// takes it, in a place. With every place taken, only an answer with room in
// its send buffer starts (its request is read without taking it, so one
// without room is answered anew once it has a place); should the connection
// take less all the same, it is dropped as too slow.
void AnswerReady(Server* sv, const HttpServerJob* job) {
  for (int i; (i = NextToAnswer(sv)) >= 0;) {
    bool full = sv->sending == kSendingMax;
    // Its request is in (or its time is up): this receive does not wait.
    HttpSending a = StartAnswer(sv->w[i].fd, job, MSG_DONTWAIT | (full ? MSG_PEEK : 0));
    if (full && !RoomForWhole(&a)) {
      free(a.answer);
      sv->w[i].held = true;
      continue;
    }
    TakeWaiting(sv, i);
    SendState st = SendSome(&a);
    if (st == kSendMore && !full) {
      sv->s[sv->sending++] = a;
    } else {
      FinishAnswer(&a, st == kSendMore);
    }
  }
}

// Takes the connections the listener holds into the set. With every place
// taken, the oldest silent connection makes room for one that is there to be
// taken (a look at the waiting first: a request that has just come in keeps
// its place); none silent, they wait in the backlog.
void AcceptWaiting(int listen_fd, Server* sv) {
  for (;;) {
    int drop = -1;
    if (sv->waiting == kWaitingMax) {
      RefreshReady(sv);
      drop = OldestSilent(sv);
      if (drop < 0) return;
    }
    int fd = AcceptCloexec(listen_fd);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return;
      KDEBUG_AS("main", "http accept error\n");
      SleepSeconds(1);
      return;
    }
    if (drop >= 0) {
      int old = TakeWaiting(sv, drop);
      CloseConnection(&old);
    }
    Waiting& w = sv->w[sv->waiting++];
    w.fd = fd;
    w.since_ms = MonotonicMs();
    w.ready = false;
    w.held = false;
  }
}

}  // namespace

void RunHttpServer(const HttpServerJob* job) { ServeHttp(OpenHttpListener(job->http_port), job); }

void ServeHttp(int listen_fd, const HttpServerJob* job) {
  // Taking connections never blocks: one that vanished between the poll and
  // the accept leaves nothing to wait for.
  if (listen_fd >= 0) {
    int fl = fcntl(listen_fd, F_GETFL);
    if (fl >= 0) (void)fcntl(listen_fd, F_SETFL, fl | O_NONBLOCK);
  }
  Server sv;  // about 2 KiB
  sv.waiting = 0;
  sv.sending = 0;
  for (;;) {
    // Every place taken by a connection whose request is in: new ones wait
    // in the backlog until those are answered.
    bool full = sv.waiting == kWaitingMax && OldestSilent(&sv) < 0;
    bool incoming = listen_fd < 0 || PollServer(full ? -1 : listen_fd, &sv, full ? 100 : -1);
    AnswerReady(&sv, job);
    if (incoming) AcceptWaiting(listen_fd, &sv);
  }
}
