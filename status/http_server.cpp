#include "status/http_server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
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

HttpAnswer DecideHttpAnswer(const char* request, int http_disable_add) {
  if (strstr(request, kStatusMarker) != nullptr) return kHttpStatus;
  return http_disable_add == 1 ? kHttpNothing : kHttpPage;
}

namespace {

// Connections served at once. Each one is a descriptor and a record here; a
// connection whose request is awaited costs nothing more, and one whose
// answer its socket did not take whole also holds that answer (shared, see
// Held). Every connection makes progress or makes room: the listener is
// always polled, and with every place taken a new connection takes the place
// of the one that has made least progress for longest (Victim).
const int kConnMax = 64;
// Bytes of answers held at once for connections still taking them: three of
// the largest answer (a page, a document and one built after a change of
// status). A new answer that would pass it makes room as a new connection
// does, from the connections holding answers.
const size_t kHeldMax = 3 * (kHtmlOutSize + 256);
// A connection whose request is awaited is not given up for a newer one
// before this age, nor before one look at it found nothing: its request may
// be on its way (a client sends it right after connecting). A reader
// answered less than this ago has had no fair chance to show it reads: it
// goes only before readers that have shown it, the newest first (RankOf).
const long long kFreshMs = 50;
// Time, from its accept, for a connection to send its request (a silent one
// is then answered as an empty request).
const long long kRequestMs = KORVO_HTTP_CONN_TIMEOUT * 1000LL;
// The longest a connection may take nothing of its answer before it is dropped.
const long long kStallMs = KORVO_HTTP_STALL_TIMEOUT * 1000LL;
// How often what a reader's peer acknowledged is looked at (SendMore).
const long long kCheckMs = 1000;
// A reader that took more of its answer within this time keeps up (Reading).
const long long kActiveMs = 1000;
// Connections taken from the listener between two polls: between them each
// connection a new one could replace gets its look.
const int kAcceptMax = 16;

// An answer, header then body, still going out to one or more connections;
// its bytes follow the record. Each request's answer is built anew; one
// byte-identical to an answer still going out is shared with it instead of
// being kept twice (slow readers of one page hold one copy).
struct Held {
  int refs;
  size_t len;
};

char* BytesOf(Held* h) { return (char*)(h + 1); }

struct Conn {
  int fd;                 // -1: ended (removed at the next Compact)
  long long since_ms;     // accepted at
  long long progress_ms;  // the last of: accepted, answered, answer bytes taken (SendMore)
  Held* answer;           // null while its request is awaited
  size_t sent;            // bytes of answer already taken by the socket
  int queued;             // bytes its socket held unacknowledged at checked_ms (-1: unknown)
  long long checked_ms;   // when queued was taken
  bool looked;            // a poll has looked at it since its accept or answer
  bool took_more;         // took answer bytes after the first send
};

struct Server {
  Conn c[kConnMax];
  int count;
  size_t held;                // bytes of every Held answer
  long long listen_after_ms;  // the listener rests until then
};

enum SendState { kSendDone, kSendMore, kSendFailed };

// Sends, from byte *sent of answer (len bytes), what the connection takes
// now, without waiting; *sent counts on.
SendState SendSome(int fd, const char* answer, size_t len, size_t* sent) {
  while (*sent < len) {
    ssize_t n = send(fd, answer + *sent, len - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      *sent += (size_t)n;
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

// Bytes fd's socket holds that its peer has not acknowledged; -1 when unknown.
int Queued(int fd) {
  int n = 0;
  return ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
}

// Notes the bytes connection c's socket holds unacknowledged, now.
void Check(Conn* c, long long now) {
  c->queued = Queued(c->fd);
  c->checked_ms = now;
}

// Request bytes past the one receive are dropped unread. Closing with them
// still queued would reset the connection, and a reset can cost the client
// the answer it has not read yet. Only what has already arrived is taken.
void DiscardPending(int fd) {
  char buf[kRequestSize];
  for (int i = 0; i < 16; ++i) {
    if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
  }
}

void Release(Server* sv, Held* h) {
  if (h != nullptr && --h->refs == 0) {
    sv->held -= h->len;
    free(h);
  }
}

// Ends connection i. With reset (a reader given up, its answer not all
// taken) the close resets the connection, so the kernel frees what it still
// queued for it at once; otherwise the answer queued goes out whole.
void Finish(Server* sv, int i, bool reset) {
  Conn& c = sv->c[i];
  if (reset) {
    struct linger drop = {1, 0};
    (void)setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
  } else {
    DiscardPending(c.fd);
  }
  Release(sv, c.answer);
  c.answer = nullptr;
  if (CloseFd(&c.fd) != 0) KDEBUG_AS("main", "close(connfd)\n");
}

// Removes the ended connections, keeping the order.
void Compact(Server* sv) {
  int kept = 0;
  for (int i = 0; i < sv->count; ++i)
    if (sv->c[i].fd >= 0) sv->c[kept++] = sv->c[i];
  sv->count = kept;
}

// Whether connection c shows itself a reader that keeps up: it took more of
// its answer after the first send, the last time less than kActiveMs ago.
bool Reading(const Conn& c, long long now) {
  return c.answer != nullptr && c.took_more && now - c.progress_ms < kActiveMs;
}

// How readily connection c is given up for another (lowest first; -1: not
// at all), with its order within that rank in *key (lowest first):
//   0  it has had kFreshMs and made no progress since (silent since its
//      accept, or has taken nothing since its last part): the one that has
//      made least progress for longest first;
//   1  it is answered, has had a look since, and is still within kFreshMs of
//      its last part: the newest first, so that a burst of new connections
//      replaces its own newest, and a reader that came before it has its
//      kFreshMs to show it keeps up;
//   2  a reader that keeps up: the one with the earliest last progress.
// Never: a connection not looked at since it came or was answered, or
// awaiting its request within kFreshMs of its accept (its request may be on
// its way); and for answering (answering), one awaiting its request.
int RankOf(const Conn& c, long long now, bool answering, long long* key) {
  if (c.fd < 0 || !c.looked) return -1;
  *key = c.progress_ms;
  if (c.answer == nullptr) return answering || now - c.since_ms < kFreshMs ? -1 : 0;
  if (Reading(c, now)) return 2;
  if (now - c.progress_ms >= kFreshMs) return 0;
  *key = -c.progress_ms;
  return 1;
}

// The connection to give up for another (see RankOf); -1 when none.
int Victim(const Server* sv, long long now, bool answering) {
  int v = -1, v_rank = 0;
  long long v_key = 0;
  for (int i = 0; i < sv->count; ++i) {
    long long key;
    int rank = RankOf(sv->c[i], now, answering, &key);
    if (rank >= 0 && (v < 0 || rank < v_rank || (rank == v_rank && key < v_key))) {
      v = i;
      v_rank = rank;
      v_key = key;
    }
  }
  return v;
}

// A copy of an answer, header (the format header filled with the body's
// length) then body, counted in sv->held: within kHeldMax, for which the
// connections holding answers that made least progress make room. It is sent
// from the copy, so the next answer may be built at once. Null when no room.
Held* Copy(Server* sv, const char* header, const char* body, long long now) {
  size_t body_len = strlen(body);
  char head[256];
  int head_len = Format(head, sizeof head, header, (unsigned long)body_len);
  if (head_len <= 0 || (size_t)head_len >= sizeof head) return nullptr;
  size_t len = (size_t)head_len + body_len;
  for (int v; sv->held + len > kHeldMax && (v = Victim(sv, now, true)) >= 0;) Finish(sv, v, true);
  if (sv->held + len > kHeldMax) return nullptr;
  Held* h = (Held*)malloc(sizeof(Held) + len);
  if (h == nullptr) return nullptr;
  h->refs = 1;
  h->len = len;
  memcpy(BytesOf(h), head, (size_t)head_len);
  memcpy(BytesOf(h) + head_len, body, body_len);
  sv->held += len;
  return h;
}

// The answer to keep for a connection that did not take h whole: one going
// out already with the same bytes (h is then let go), else h.
Held* Shared(Server* sv, Held* h) {
  for (int i = 0; i < sv->count; ++i) {
    Held* o = sv->c[i].answer;
    if (sv->c[i].fd >= 0 && o != nullptr && o != h && o->len == h->len &&
        memcmp(BytesOf(o), BytesOf(h), h->len) == 0) {
      ++o->refs;
      Release(sv, h);
      return o;
    }
  }
  return h;
}

// Answers connection i: one receive of its request, without waiting (it is
// in, or its time to send one is up), and the answer built anew. What the
// connection takes at once goes now; the rest is kept for it to take later. Ends the connection when all is sent, nothing is
// to be sent, or it failed.
void Answer(Server* sv, int i, const HttpServerJob* job, long long now) {
  Conn& c = sv->c[i];
  char request[kRequestSize + 1];
  ssize_t n;
  do {
    n = recv(c.fd, request, kRequestSize, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  request[n > 0 ? n : 0] = '\0';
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
    Finish(sv, i, false);
    return;
  }
  Held* h = Copy(sv, header, body, now);
  if (h == nullptr) {
    Finish(sv, i, true);  // no room: given up like a slow reader
    return;
  }
  size_t sent = 0;
  if (SendSome(c.fd, BytesOf(h), h->len, &sent) != kSendMore) {
    Release(sv, h);
    Finish(sv, i, false);
    return;
  }
  c.answer = Shared(sv, h);
  c.sent = sent;
  c.progress_ms = now;
  Check(&c, now);
  c.looked = false;
}

// Sends what connection i (holding an answer) takes now (with room: a poll
// found room); ends it when all is sent or it failed. A reader that has
// taken nothing for kStallMs is dropped: its socket has taken no more of the
// answer, nor has its peer acknowledged any of what the socket holds, looked
// at every kCheckMs (a reader that takes its answer in small parts frees room
// in the socket only now and then, while its peer acknowledges as it reads;
// what was acknowledged counts from the look before).
void SendMore(Server* sv, int i, bool room, long long now) {
  Conn& c = sv->c[i];
  SendState st = kSendMore;
  if (room) {
    size_t before = c.sent;
    st = SendSome(c.fd, BytesOf(c.answer), c.answer->len, &c.sent);
    if (c.sent != before) {
      c.progress_ms = now;
      c.took_more = true;
      Check(&c, now);
    }
  }
  if (st != kSendMore) {
    Finish(sv, i, false);
    return;
  }
  if (now - c.checked_ms >= kCheckMs) {
    int before = c.queued;
    long long since = c.checked_ms;
    Check(&c, now);
    if (before >= 0 && c.queued >= 0 && c.queued < before && since > c.progress_ms)
      c.progress_ms = since;
  }
  if (now - c.progress_ms >= kStallMs) Finish(sv, i, true);
}

// Serves connection i after a poll that found revents on it: its request
// in (or its time up), or room for more of its answer.
void Serve(Server* sv, int i, short revents, const HttpServerJob* job, long long now) {
  Conn& c = sv->c[i];
  if (c.fd < 0) return;
  c.looked = true;
  if (c.answer != nullptr) {
    SendMore(sv, i, revents != 0, now);
  } else if (revents != 0 || now - c.since_ms >= kRequestMs) {
    Answer(sv, i, job, now);
  }
}

// Takes up to kAcceptMax of the connections the listener holds: into a free
// place, or into the place of the connection that made least progress for
// longest. When no place can be made (none looked at since it came or was
// answered, or every one fresh and awaiting its request), the rest wait in
// the backlog and the listener rests until the first place can be made (a
// look first, in the poll that follows); after a failing accept, for a second.
void AcceptSome(int listen_fd, Server* sv, long long now) {
  // Every reader not yet seen to keep up gets a last try first: one whose
  // client has read since the poll is not taken for one that takes nothing.
  if (sv->count == kConnMax) {
    for (int i = 0; i < sv->count; ++i)
      if (sv->c[i].answer != nullptr && !Reading(sv->c[i], now)) SendMore(sv, i, true, now);
    Compact(sv);
  }
  for (int taken = 0; taken < kAcceptMax; ++taken) {
    int v = -1;
    if (sv->count == kConnMax && (v = Victim(sv, now, false)) < 0) {
      long long at = now + kFreshMs;
      for (int i = 0; i < sv->count; ++i) {
        const Conn& c = sv->c[i];
        long long ok = c.looked ? c.since_ms + kFreshMs : now;
        if (ok < at) at = ok;
      }
      sv->listen_after_ms = at;
      return;
    }
    int fd = AcceptCloexec(listen_fd);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return;
      KDEBUG_AS("main", "http accept error\n");
      sv->listen_after_ms = now + 1000;
      return;
    }
    if (v >= 0) {
      Finish(sv, v, sv->c[v].answer != nullptr);
      Compact(sv);
    }
    Conn& c = sv->c[sv->count++];
    c.fd = fd;
    c.since_ms = now;
    c.progress_ms = now;
    c.answer = nullptr;
    c.sent = 0;
    c.queued = -1;
    c.checked_ms = now;
    c.looked = false;
    c.took_more = false;
  }
}

// When connection c next needs a look of its own: its request's time up, or
// a check of what its peer acknowledged.
long long DueOf(const Conn& c) {
  if (c.answer == nullptr) return c.since_ms + kRequestMs;
  long long check = c.checked_ms + kCheckMs, limit = c.progress_ms + kStallMs;
  return check < limit ? check : limit;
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
  Server sv;  // about 3 KiB
  sv.count = 0;
  sv.held = 0;
  sv.listen_after_ms = 0;
  for (;;) {
    struct pollfd p[1 + kConnMax];
    long long now = MonotonicMs();
    bool listening = now >= sv.listen_after_ms;
    // Without a socket, accepting is tried (and fails) once a second.
    long long wait = listening ? (listen_fd < 0 ? 0 : -1) : sv.listen_after_ms - now;
    p[0].fd = listening ? listen_fd : -1;
    p[0].events = POLLIN;
    p[0].revents = 0;
    int polled = sv.count;
    for (int i = 0; i < polled; ++i) {
      const Conn& c = sv.c[i];
      p[1 + i].fd = c.fd;
      p[1 + i].events = c.answer == nullptr ? POLLIN : POLLOUT;
      p[1 + i].revents = 0;
      long long left = DueOf(c) - now;
      if (left < 0) left = 0;
      if (wait < 0 || left < wait) wait = left;
    }
    if (poll(p, (nfds_t)(1 + polled), (int)wait) < 0) {
      if (errno != EINTR) SleepSeconds(1);
      continue;
    }
    now = MonotonicMs();
    for (int i = 0; i < polled; ++i) Serve(&sv, i, p[1 + i].revents, job, now);
    Compact(&sv);
    if (listening && (listen_fd < 0 || p[0].revents != 0)) AcceptSome(listen_fd, &sv, now);
  }
}
