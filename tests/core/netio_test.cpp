// The service's one outbound connect: the socket it opens (close-on-exec,
// timeouts as asked, before connecting) and what it reports for a peer that
// listens, one that refuses and an address it cannot read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "core/netio.h"
#include "testkit/testkit.h"

namespace {

int TimeoutSec(int fd, int opt) {
  struct timeval tv = {0, 0};
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, opt, &tv, &len) != 0) return -1;
  return (int)tv.tv_sec;
}

TEST(ConnectOut, OpensCloseOnExecWithTheTimeoutsAskedFor) {
  int listening_port = 0;
  int lis = kt::ListenLoopback(&listening_port);
  ASSERT_GE(lis, 0);
  int refusing_port = kt::FreePort();
  ASSERT_GT(refusing_port, 0);
  struct Case {
    const char* name;
    const char* address;
    int port;
    int timeout_sec;
    bool connected;
  };
  const Case cases[] = {
      {"listening, timeouts", "127.0.0.1", listening_port, 2, true},
      {"listening, none", "127.0.0.1", listening_port, 0, true},
      {"refused", "127.0.0.1", refusing_port, 2, false},
      {"port beyond 16 bits keeps its low bits", "127.0.0.1", listening_port + 65536, 0, true},
      {"unreadable address", "camera.local", listening_port, 2, false},
      {"no such address", "255.255.255.255", listening_port, 2, false},
  };
  for (const Case& c : cases) {
    Outbound o = ConnectOut(c.address, c.port, c.timeout_sec);
    ASSERT_GE(o.fd, 0) << c.name;
    EXPECT_EQ(o.connected, c.connected) << c.name;
    EXPECT_EQ(o.timeouts, 0) << c.name;
    int fl = fcntl(o.fd, F_GETFD);
    EXPECT_TRUE(fl >= 0 && (fl & FD_CLOEXEC) != 0) << c.name;
    EXPECT_EQ(TimeoutSec(o.fd, SO_RCVTIMEO), c.timeout_sec) << c.name;
    EXPECT_EQ(TimeoutSec(o.fd, SO_SNDTIMEO), c.timeout_sec) << c.name;
    EXPECT_EQ(CloseFd(&o.fd), 0) << c.name;
    if (c.connected) {
      int accepted = kt::AcceptTimeout(lis, 2000);
      EXPECT_GE(accepted, 0) << c.name;
      if (accepted >= 0) close(accepted);
    }
  }
  close(lis);
}

}  // namespace
