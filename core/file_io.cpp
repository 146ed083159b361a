#include "core/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/netio.h"

int OpenRegularForReading(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseFd(&fd);
    return -1;
  }
  return fd;
}

ssize_t ReadUpTo(int fd, char* buf, size_t cap) {
  size_t got = 0;
  while (got < cap) {
    ssize_t n = read(fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return got > 0 ? (ssize_t)got : -1;
    if (n == 0) break;
    got += (size_t)n;
  }
  return (ssize_t)got;
}

// Creates the new file exclusively. A leftover of an earlier run (or anything
// planted under that name) is removed once: unlinking a link leaves its
// target alone.
static int CreateFresh(const char* tmp, mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The umask may have taken bits away; the mode is the file's contract.
      if (fchmod(fd, mode) == 0) return fd;
      CloseFd(&fd);
      unlink(tmp);
      return -1;
    }
    if (errno != EEXIST || unlink(tmp) != 0) return -1;
  }
  return -1;
}

int ReplaceFile(const char* path, const char* data, size_t len, mode_t mode) {
  char tmp[272];
  if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp", path) >= sizeof tmp) return -1;
  int fd = CreateFresh(tmp, mode);
  if (fd < 0) return -1;
  bool ok = WriteAll(fd, data, len) == (ssize_t)len;
  if (CloseFd(&fd) != 0) ok = false;
  if (ok && rename(tmp, path) == 0) return 0;
  unlink(tmp);
  return -2;
}
