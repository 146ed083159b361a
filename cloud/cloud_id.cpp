#include "cloud/cloud_id.h"

#include <fcntl.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/balancer.h"
#include "core/format.h"
#include "core/libc_compat.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/netio.h"
#include "core/text.h"

// Path of the identifier file. ConfigDir stands before "/cloud.id" as given,
// so one ending in '/' gives "//"; a path over 255 characters is cut.
static void IdPath(char* path, size_t size, const char* ConfigDir) {
  if (ConfigDir[0] != '\0') {
    Format(path, size, "%s/cloud.id", ConfigDir);
  } else {
    Format(path, size, "%scloud.id", ConfigDir);
  }
}

// One read of the identifier file at path, without waiting: the identifier
// it holds into buf (65 bytes), and the number of bytes read; -1 when the
// file cannot be opened. Of at most the first 64 bytes, keeps those before
// the first CR, LF or zero byte; with none of them, every byte but the last,
// as firmware that stores the bare identifier reads it back: a device that
// ran it has registered under that text since its second start.
static int ReadIdFile(const char* path, char* buf) {
  int fd = OpenStateFileForReading(path);
  if (fd < 0) return -1;
  ssize_t got = ReadUpTo(fd, buf, 64);
  CloseFd(&fd);
  size_t n = got > 0 ? (size_t)got : 0;
  buf[n] = '\0';
  size_t keep = strcspn(buf, "\r\n");  // stops at a zero byte as well
  if (keep == n && n > 0) --keep;
  buf[keep] = '\0';
  return (int)n;
}

char* GetFsCloudID(const char* ConfigDir, Pace pace) {
  char path[256];
  IdPath(path, sizeof path, ConfigDir);
  char buf[65];
  int n;
  for (unsigned attempt = 1; (n = ReadIdFile(path, buf)) < 0; ++attempt) {
    if (attempt == 10) return CopyText("");
    KDEBUG("Error opening %scloud.id file! wait mount 10 sec ,check you write access to this "
           "patch, IF it fist run wait %u\n",
           ConfigDir, attempt);
    Pause(pace, 1);
  }
  KDEBUG("------GetFsCloudID--------readet:%d buff <%s>\n", n, buf);
  return CopyText(buf);
}

// Writes id and one line end to the identifier file, retrying every 5 s until
// the file is written whole and on storage: an identifier that is not stored
// would be replaced by a different one at the next start, and the device
// would become another camera in the cloud. Returns the device's identifier:
// id, or one that the file has come to hold meanwhile.
//
// The file was read before and held no usable identifier. It may be on a
// data partition mounted after the reader gave up (the
// writes fail while the link's target directory is missing); once mounted,
// a usable identifier there is the device's own, so before each write the
// file is read again (once, not waited on) and such an identifier is used,
// id released and nothing written. A file still missing, or holding an
// unusable identifier, gets id as before. Once a write has opened the file,
// it is not read again: what it holds may be that write.
static char* StoreCloudID(const char* ConfigDir, char* id, Pace pace) {
  char path[256];
  IdPath(path, sizeof path, ConfigDir);
  // One text: the identifier and its line end, written whole in one go.
  size_t len = strlen(id);
  char* line = (char*)malloc(len + 2);
  if (line == nullptr) abort();
  memcpy(line, id, len);
  line[len] = '\n';
  line[len + 1] = '\0';
  bool from_file = true;
  for (;;) {
    char stored[65];
    if (from_file && ReadIdFile(path, stored) >= 0 && UsableCloudID(stored)) {
      KDEBUG_AS("GetCloudID", "CloudID file appeared, keep stored CloudID = %s\n", stored);
      free(line);
      free(id);
      return CopyText(stored);
    }
    // A new file is readable by all and writable by the service's user
    // alone, whatever the umask: another local user must not swap the
    // device's identity. An existing one (the integrator's, through a link
    // perhaps) keeps its own mode and owner.
    int rc = WriteStateFile(path, line, len + 1, 0644, kFlush);
    if (rc == 0) break;
    // The file was opened: from now on it may hold this write, unflushed
    // (after a failed fsync the kernel counts its pages as clean), which must
    // never pass for a stored identifier. Written again, and flushed, instead.
    if (rc == -2) from_file = false;
    // Reported under the routine that settles the identifier.
    KDEBUG_AS("GetCloudID",
              "Error write new UUID to file to %scloud.id check dir extis and writable "
              "-config_dir=/you/patch/\n",
              ConfigDir);
    static std::atomic<int> offline;
    KOFFLINE(&offline, "GetCloudID", "offline: cannot write %s\n", path);
    Pause(pace, 5);
  }
  free(line);
  return id;
}

char* GetCloudID(const char* ConfigDir, const char* APIServer, int APIPort, int enable_mac,
                 char* mac_string, Pace pace) {
  char* candidate;
  bool owned = true;
  if (enable_mac != 1) {
    candidate = GetFsCloudID(ConfigDir, pace);
  } else if (strlen(mac_string) < 5) {
    char mac[18];
    memset(mac, 0, sizeof mac);
    if (GetMac(mac) != 1) {
      KDEBUG("Mac Address != 17 == %s\n", mac_string);
      KDEBUG("exit!\n");
      return nullptr;
    }
    candidate = CopyText(mac);
  } else {
    candidate = mac_string;
    owned = false;
  }
  // A rejected mac_string (or serial) is not the end of the search: the
  // identifier the balancer gave such a device at an earlier start is in the
  // file, and only it keeps the device the same camera in the cloud. So the
  // file is read next, as when it is the source; only when it gives none
  // either is the balancer asked.
  bool from_file = enable_mac != 1;
  for (;;) {
    if (UsableCloudID(candidate)) return candidate;
    if (candidate[0] == '\0') {
      KDEBUG("CloudID file not found create new UUID\n");
    } else {
      KDEBUG("CloudID bad < 8 || > 50 CloudID = %s\n", candidate);
    }
    if (owned) free(candidate);
    if (from_file) break;
    from_file = true;
    candidate = GetFsCloudID(ConfigDir, pace);
    owned = true;
  }
  char* id = GetBallancerCloudID(APIServer, APIPort, pace);
  return StoreCloudID(ConfigDir, id, pace);
}

int GetMac(char* mac) {
  int fd = SocketCloexec(AF_INET, SOCK_DGRAM);
  if (fd < 0) return 0;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
  int ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
  if (ok) {
    const unsigned char* h = (const unsigned char*)ifr.ifr_hwaddr.sa_data;
    Format(mac, 18, "%02x:%02x:%02x:%02x:%02x:%02x", h[0], h[1], h[2], h[3], h[4], h[5]);
  }
  CloseFd(&fd);
  return ok ? 1 : 0;
}
