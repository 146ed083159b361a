#include "core/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format.h"
#include "core/netio.h"

namespace {

// Longest path handled while following links; a longer one cannot be opened.
const size_t kPathCap = 1024;
// Links followed in a row before giving up, as the kernel does.
const int kMaxLinks = 40;

// A sticky directory that every user may write: where another user can
// plant names.
bool SharedSticky(const struct stat& dir) {
  return (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// The directory part of path: "." for a bare name, "/" for a name in the
// root. False when it does not fit.
bool DirPart(const char* path, char* out, size_t cap) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return Format(out, cap, ".") < (int)cap;
  size_t n = slash == path ? 1 : (size_t)(slash - path);
  if (n >= cap) return false;
  memcpy(out, path, n);
  out[n] = '\0';
  return true;
}

// Where the name at path leads: the chain of links at its last name followed
// (each as MayFollowLink allows), up to a name that is not a link, or that
// does not exist (then a writer creates it there, as open(O_CREAT) would).
// The directories on the way are the kernel's to resolve.
struct Resolved {
  char path[kPathCap];  // the name the chain ends at
  struct stat dir;      // its directory
  struct stat st;       // the name itself (lstat), when it exists
  bool exists;
};

int Resolve(const char* path, Resolved* r) {
  if (Format(r->path, sizeof r->path, "%s", path) >= (int)sizeof r->path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int links = 0;; ++links) {
    char dir[kPathCap];
    if (!DirPart(r->path, dir, sizeof dir)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (stat(dir, &r->dir) != 0) return -1;
    if (lstat(r->path, &r->st) != 0) {
      if (errno != ENOENT) return -1;
      r->exists = false;
      return 0;
    }
    r->exists = true;
    if (!S_ISLNK(r->st.st_mode)) return 0;
    if (links == kMaxLinks) {
      errno = ELOOP;
      return -1;
    }
    if (!MayFollowLink(r->dir, r->st, geteuid())) {
      errno = EACCES;
      return -1;
    }
    char target[kPathCap];
    ssize_t n = readlink(r->path, target, sizeof target);
    if (n < 0) return -1;
    if ((size_t)n >= sizeof target) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target[n] = '\0';
    // A relative target is relative to the link's directory.
    int w = target[0] == '/' ? Format(r->path, sizeof r->path, "%s", target)
                             : Format(r->path, sizeof r->path, "%s/%s", dir, target);
    if (w >= (int)sizeof r->path) {
      errno = ENAMETOOLONG;
      return -1;
    }
  }
}

// Flushes the directory that holds path, so that a file created there is
// found after a power cut. A directory the service cannot open, or a file
// system that cannot flush one, is left to the kernel. 0, or -1 on an error.
int FlushDirectory(const char* path) {
  char dir[kPathCap];
  if (!DirPart(path, dir, sizeof dir)) return 0;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int rc = fsync(fd);
  bool unsupported = rc != 0 && errno == EINVAL;
  CloseFd(&fd);
  return rc == 0 || unsupported ? 0 : -1;
}

}  // namespace

bool MayFollowLink(const struct stat& dir, const struct stat& link, uid_t follower) {
  if (link.st_uid == follower) return true;
  if (!SharedSticky(dir)) return true;
  return link.st_uid == dir.st_uid;
}

bool MayWriteExisting(const struct stat& dir, const struct stat& file, uid_t writer) {
  if (file.st_uid == dir.st_uid || file.st_uid == writer) return true;
  return !SharedSticky(dir);
}

const char* WhyDirectoryIsShared(const struct stat& dir, uid_t user) {
  if (dir.st_uid != user && dir.st_uid != 0) return "it belongs to another user";
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !SharedSticky(dir)) {
    return "others may write to it";
  }
  return nullptr;
}

int OpenStateFileForReading(const char* path) {
  Resolved r;
  if (Resolve(path, &r) != 0 || !r.exists || !S_ISREG(r.st.st_mode)) return -1;
  // No link is followed past the checks; a FIFO put there since then does
  // not block the open, and is turned away by the check after it.
  int fd = open(r.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

int WriteStateFile(const char* path, const char* data, size_t len, mode_t new_mode,
                   StateSync sync) {
  Resolved r;
  if (Resolve(path, &r) != 0) return -1;
  int fd = -1;
  bool created = false;
  if (r.exists) {
    if (!S_ISREG(r.st.st_mode) || !MayWriteExisting(r.dir, r.st, geteuid())) return -1;
    fd = open(r.path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } else {
    fd = open(r.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, new_mode);
    created = fd >= 0;
  }
  if (fd < 0) return -1;
  // What was opened is what was checked: a regular file, and one that may
  // be written (another may have been put in its place since).
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (!created && !MayWriteExisting(r.dir, st, geteuid()))) {
    CloseFd(&fd);
    return -1;
  }
  // The umask may have narrowed the new file's mode; the mode is the file's
  // contract. A file system without modes (FAT) refuses, which is no fault.
  if (created) (void)fchmod(fd, new_mode);
  bool ok = created || ftruncate(fd, 0) == 0;
  if (ok && len > 0) ok = WriteAll(fd, data, len) == (ssize_t)len;
  if (ok && sync == kFlush) ok = fsync(fd) == 0 && FlushDirectory(r.path) == 0;
  if (CloseFd(&fd) != 0) ok = false;
  return ok ? 0 : -2;
}
