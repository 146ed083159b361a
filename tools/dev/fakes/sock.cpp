#include "fakes/sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace fakes {

long long MonoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Network byte order; loopback unless a program set another address.
static in_addr_t g_listen_addr = htonl(INADDR_LOOPBACK);

bool SetListenAddress(const std::string& ipv4) {
  struct in_addr a;
  if (inet_pton(AF_INET, ipv4.c_str(), &a) != 1) return false;
  g_listen_addr = a.s_addr;
  return true;
}

// A TCP socket bound (SO_REUSEADDR) to the listen address and *port (0 = a
// free one, returned in *port); -1 on failure.
static int BindLocal(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = g_listen_addr;
  a.sin_port = htons((uint16_t)(port && *port > 0 ? *port : 0));
  socklen_t len = sizeof a;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
    close(fd);
    return -1;
  }
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

// As long a queue as the kernel allows (net.core.somaxconn): a fleet's
// devices connecting together must not lose connections in a short queue
// (the client's kernel would send them again in step, a second later).
const int kBacklog = 4096;

int ListenLocal(int* port) {
  int fd = BindLocal(port);
  if (fd >= 0 && listen(fd, kBacklog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ReserveLocal(int* port) { return BindLocal(port); }

int ConnectLocal(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int AcceptWithin(int listen_fd, int timeout_ms) {
  struct pollfd pfd = {listen_fd, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return -1;
  return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string RecvWithin(int fd, size_t want, int timeout_ms) {
  std::string got;
  long long end = MonoMs() + timeout_ms;
  char buf[16384];
  while (got.size() < want) {
    long long left = end - MonoMs();
    if (left <= 0) break;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, (int)left) <= 0) break;
    size_t room = want - got.size();
    ssize_t n = recv(fd, buf, room < sizeof buf ? room : sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

std::string RecvSomeWithin(int fd, size_t max, int timeout_ms) {
  struct pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return std::string();
  std::string got(max, '\0');
  ssize_t n = recv(fd, &got[0], max, 0);
  got.resize(n > 0 ? (size_t)n : 0);
  return got;
}

bool SendEverything(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

void SetTimeoutsMs(int fd, int ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace fakes
