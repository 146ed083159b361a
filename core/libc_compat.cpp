#include "core/libc_compat.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

// uClibc-ng defines __GLIBC__ too, without glibc's extensions.
#if defined(__GLIBC__) && !defined(__UCLIBC__) && !defined(KORVO_LIBC_FALLBACKS)
#define KORVO_GLIBC 1
#include <malloc.h>
#endif

#if defined(SOCK_CLOEXEC) && !defined(KORVO_LIBC_FALLBACKS)
#define KORVO_SOCK_CLOEXEC 1
// KORVO_HAVE_ACCEPT4: the build found accept4 in the C library.
#ifdef KORVO_HAVE_ACCEPT4
#define KORVO_ACCEPT4 1
#endif
#endif

namespace {

#if !defined(KORVO_SOCK_CLOEXEC) || !defined(KORVO_ACCEPT4)
// Marks fd close-on-exec. Returns fd, or -1 (fd closed) when that fails.
int KeepFromChildren(int fd) {
  if (fd < 0) return -1;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
  close(fd);
  return -1;
}
#endif

}  // namespace

int SocketCloexec(int domain, int type) {
#ifdef KORVO_SOCK_CLOEXEC
  return socket(domain, type | SOCK_CLOEXEC, 0);
#else
  return KeepFromChildren(socket(domain, type, 0));
#endif
}

int AcceptCloexec(int listen_fd) {
#ifdef KORVO_ACCEPT4
  return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  return KeepFromChildren(accept(listen_fd, nullptr, nullptr));
#endif
}

void LimitMallocArenas() {
#if defined(KORVO_GLIBC) && defined(M_ARENA_MAX)
  // Should it be refused, only the address space grows.
  (void)mallopt(M_ARENA_MAX, 1);
#endif
}

size_t ThreadStackSize(size_t want) {
#ifdef PTHREAD_STACK_MIN
  // glibc's value may be a run-time one (sysconf); never negative.
  long least = (long)PTHREAD_STACK_MIN;
  if (least > 0 && want < (size_t)least) return (size_t)least;
#endif
  return want;
}
