#include "core/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/netio.h"
#include "defaults.h"

int CheckProcessMutex() {
  KLOG("Check whether the thread already exists...\n");
  // The file lives in a world-writable directory: never follow a symbolic link
  // planted there, and keep the descriptor out of any child process. Owner
  // only: no other user can open it, so none can take the lock and keep the
  // service from starting.
  // Created exactly 0600 whatever the umask: under umask 0777 it would be
  // 0000, a file no later start could open, and each would run unguarded.
  // The umask is the process's, but no other thread exists yet. An existing
  // file keeps its mode; one this user cannot open leaves the service
  // running without the guard.
  mode_t mask = umask(077);
  int fd = open(KORVO_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  umask(mask);
  if (fd < 0) return 0;
  // A file another user made (root excepted) is no copy of this service: its
  // lock, if held, must not keep the service from starting. Run without the
  // guard, as the kernel's protected_regular would have refused the open.
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
    CloseFd(&fd);
    return 0;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    KLOG("Check ok\n");
    return 0;  // the descriptor stays open: the lock ends with the process
  }
  int err = errno;
  if (err == EWOULDBLOCK) KLOG("The process has runing,exit...\n");
  CloseFd(&fd);
  return 1;
}
