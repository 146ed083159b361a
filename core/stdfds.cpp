#include "core/stdfds.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/netio.h"

int KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: these stand for the process's own standard streams,
    // and a command the service runs inherits them as such.
    int got = open("/dev/null", O_RDWR);
    if (got < 0) return -1;
    // The lowest free number is fd itself, since every number below it is open.
    if (got != fd) {
      int rc = dup2(got, fd);
      CloseFd(&got);
      if (rc < 0) return -1;
    }
  }
  return 0;
}
