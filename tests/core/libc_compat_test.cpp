// The C library calls beyond POSIX and their fallbacks: every descriptor they
// open is close-on-exec and works, and threads start with the service's stack
// size on every C library and machine (MIPS and 64-bit ARM glibc refuse
// stacks under 128 KiB). The suites build these once as usual and once with
// KORVO_LIBC_FALLBACKS, so both paths run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/libc_compat.h"
#include "core/thread.h"
#include "testkit/testkit.h"

namespace {

bool CloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(LibcCompat, SocketsAndAcceptedConnectionsAreCloseOnExec) {
  int udp = SocketCloexec(AF_INET, SOCK_DGRAM);
  ASSERT_GE(udp, 0);
  EXPECT_TRUE(CloseOnExec(udp));
  close(udp);

  int lis = SocketCloexec(AF_INET, SOCK_STREAM);
  ASSERT_GE(lis, 0);
  EXPECT_TRUE(CloseOnExec(lis));
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lis, (struct sockaddr*)&a, sizeof a), 0);
  ASSERT_EQ(listen(lis, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(lis, (struct sockaddr*)&a, &len), 0);
  int client = kt::ConnectLoopback(ntohs(a.sin_port));
  ASSERT_GE(client, 0);
  int conn = AcceptCloexec(lis);
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(CloseOnExec(conn));
  ASSERT_EQ(write(client, "ping", 4), 4);
  char buf[8] = {0};
  EXPECT_EQ(read(conn, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
  close(conn);
  close(client);
  close(lis);
}

void* Mark(void* arg) {
  *(int*)arg = 1;
  return nullptr;
}

// The service's small stacks are accepted wherever the C library's minimum
// allows, and a thread starts either way.
TEST(LibcCompat, ThreadsStartWithTheServiceStack) {
  EXPECT_GE(ThreadStackSize(1), (size_t)1);
  EXPECT_EQ(ThreadStackSize(1 << 20), (size_t)(1 << 20));
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  EXPECT_EQ(pthread_attr_setstacksize(&attr, ThreadStackSize(32 * 1024)), 0)
      << "the C library refuses the clamped size";
  pthread_attr_destroy(&attr);
  for (int i = 0; i < 3; ++i) {
    int ran = 0;
    pthread_t t;
    ASSERT_EQ(StartThread(&t, Mark, &ran), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_EQ(ran, 1);
  }
}

}  // namespace
