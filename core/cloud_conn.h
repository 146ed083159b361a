// One connection of the cloud link (to the balancer or a relay server), as
// its users see it: connected, then secured, then written, read and closed.
// A build without pins (KORVO_CLOUD_PINS empty) sends the bytes over the
// TCP socket itself, exactly as written here, and holds no TLS code; a build
// with pins (KORVO_TLS) sends the same bytes inside TLS to a server that
// proved it holds a pinned key (core/tls_link.h), and never falls back to
// plain TCP. The bytes inside are the same either way.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <atomic>

#include "core/netio.h"
#if KORVO_TLS
#include "core/tls_link.h"
#endif

// Whether this build speaks TLS, for conditions that fold away without it.
#if KORVO_TLS
const bool kCloudTls = true;
#else
const bool kCloudTls = false;
#endif

struct CloudConn {
  int fd;  // the socket; -1 once closed or handed over
#if KORVO_TLS
  TlsLink* tls;
#endif
};

// A connection over the connected socket fd, not yet secured.
inline CloudConn CloudConnOf(int fd) {
  CloudConn c;
  c.fd = fd;
#if KORVO_TLS
  c.tls = nullptr;
#endif
  return c;
}

// Secures a connected connection before any byte of the cloud's protocol
// goes out: with pins, the TLS handshake, at most kHandshakeSec seconds. A
// failure is a failed connect: the connection is closed (fd -1) and the
// reason is said (rate-limited by slot, as the offline lines, under routine),
// never the key itself. Without pins: nothing to do. True when secured.
enum { kHandshakeSec = 5 };
#if KORVO_TLS
bool CloudSecure(CloudConn* c, const char* server, int port, std::atomic<int>* slot,
                 const char* routine);
#else
inline bool CloudSecure(CloudConn*, const char*, int, std::atomic<int>*, const char*) {
  return true;
}
#endif

// Writes all len bytes. Returns len or -1, as WriteAll.
inline ssize_t CloudWrite(CloudConn* c, const void* buf, size_t len) {
#if KORVO_TLS
  return TlsWriteAll(c->tls, buf, len);
#else
  return WriteAll(c->fd, buf, len);
#endif
}

// Receives what is there, up to len bytes, as RecvSome.
inline ssize_t CloudRecv(CloudConn* c, void* buf, size_t len) {
#if KORVO_TLS
  return TlsRecv(c->tls, buf, len);
#else
  return RecvSome(c->fd, buf, len);
#endif
}

// Both time limits of the connection, as SetTimeouts (the same results).
inline int CloudSetTimeouts(CloudConn* c, int sec) {
#if KORVO_TLS
  TlsSetTimeouts(c->tls, sec);
  return 0;
#else
  return SetTimeouts(c->fd, sec);
#endif
}

// Closes the connection once (fd to -1). Returns close's result.
inline int CloudClose(CloudConn* c) {
#if KORVO_TLS
  if (c->tls != nullptr) {
    c->fd = -1;
    return TlsClose(&c->tls);
  }
#endif
  return CloseFd(&c->fd);
}
