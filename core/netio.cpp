#include "core/netio.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "core/libc_compat.h"

long long MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

ssize_t WriteAll(int fd, const void* buf, size_t len) {
  const char* p = (const char*)buf;
  size_t left = len;
  bool is_socket = true;
  while (left > 0) {
    ssize_t n = is_socket ? send(fd, p, left, MSG_NOSIGNAL) : write(fd, p, left);
    if (n < 0 && is_socket && errno == ENOTSOCK) {
      is_socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    left -= (size_t)n;
  }
  return (ssize_t)len;
}

static int SetTimeout(int fd, int opt, int sec) {
  struct timeval tv;
  tv.tv_sec = sec;
  tv.tv_usec = 0;
  return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

int SetRecvTimeout(int fd, int sec) { return SetTimeout(fd, SO_RCVTIMEO, sec); }
int SetSendTimeout(int fd, int sec) { return SetTimeout(fd, SO_SNDTIMEO, sec); }

int SetTimeouts(int fd, int sec) {
  if (SetRecvTimeout(fd, sec) != 0) return kRecvTimeoutFailed;
  if (SetSendTimeout(fd, sec) != 0) return kSendTimeoutFailed;
  return 0;
}

// The peer address of address text and port. Only IPv4 dotted quads today;
// another family is added here and nowhere else. False for an unreadable text.
static bool PeerAddress(const char* address, int port, struct sockaddr_storage* out,
                        socklen_t* len) {
  memset(out, 0, sizeof *out);
  struct sockaddr_in* a = (struct sockaddr_in*)out;
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = inet_addr(address);
  a->sin_port = htons((uint16_t)(port & 0xffff));
  *len = sizeof *a;
  return a->sin_addr.s_addr != INADDR_NONE;
}

bool IsAddress(const char* address) {
  struct sockaddr_storage peer;
  socklen_t len;
  return PeerAddress(address, 0, &peer, &len);
}

Outbound ConnectOut(const char* address, int port, int timeout_sec) {
  Outbound out = {-1, false, 0};
  struct sockaddr_storage peer;
  socklen_t peer_len = 0;
  bool readable = PeerAddress(address, port, &peer, &peer_len);
  out.fd = SocketCloexec(peer.ss_family, SOCK_STREAM);
  if (out.fd < 0) return out;
  if (timeout_sec > 0) {
    if (SetRecvTimeout(out.fd, timeout_sec) != 0) out.timeouts |= kRecvTimeoutFailed;
    if (SetSendTimeout(out.fd, timeout_sec) != 0) out.timeouts |= kSendTimeoutFailed;
  }
  out.connected = readable && connect(out.fd, (struct sockaddr*)&peer, peer_len) == 0;
  return out;
}

ssize_t RecvSome(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = recv(fd, buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int CloseFd(int* fd) {
  if (*fd < 0) return 0;
  int rc = close(*fd);
  *fd = -1;
  return rc;
}

void SleepMs(long long ms) {
  if (ms <= 0) return;
  struct timespec ts;
  ts.tv_sec = (time_t)(ms / 1000);
  ts.tv_nsec = (long)(ms % 1000) * 1000000;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void SleepSeconds(int sec) { SleepMs(sec * 1000LL); }

const Pace kRealPace = {1000};

void Pause(Pace pace, int sec) { SleepMs(sec * pace.second_ms); }
