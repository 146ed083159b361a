#include "core/netio.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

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

void SleepSeconds(int sec) {
  if (sec <= 0) return;
  struct timespec ts;
  ts.tv_sec = sec;
  ts.tv_nsec = 0;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
