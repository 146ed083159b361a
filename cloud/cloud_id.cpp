#include "cloud/cloud_id.h"

#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/balancer.h"
#include "core/libc_compat.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/netio.h"
#include "core/text.h"

// Path of the identifier file. ConfigDir stands before "/cloud.id" as given,
// so one ending in '/' gives "//"; a path over 255 characters is cut.
static void IdPath(char* path, size_t size, const char* ConfigDir) {
  if (ConfigDir[0] != '\0') {
    snprintf(path, size, "%s/cloud.id", ConfigDir);
  } else {
    snprintf(path, size, "%scloud.id", ConfigDir);
  }
}

char* GetFsCloudID(const char* ConfigDir, Pace pace) {
  char path[256];
  IdPath(path, sizeof path, ConfigDir);
  int fd = -1;
  for (unsigned attempt = 1; (fd = OpenStateFileForReading(path)) < 0; ++attempt) {
    if (attempt == 10) return CopyText("");
    KDEBUG("Error opening %scloud.id file! wait mount 10 sec ,check you write access to this "
           "patch, IF it fist run wait %u\n",
           ConfigDir, attempt);
    Pause(pace, 1);
  }
  char buf[65];
  ssize_t got = ReadUpTo(fd, buf, 64);
  CloseFd(&fd);
  size_t n = got > 0 ? (size_t)got : 0;
  buf[n] = '\0';
  size_t keep = strcspn(buf, "\r\n");  // stops at a zero byte as well
  if (keep > 63) keep = 63;
  buf[keep] = '\0';
  KDEBUG("------GetFsCloudID--------readet:%d buff <%s>\n", (int)n, buf);
  return CopyText(buf);
}

// Writes id and one line end to the identifier file, retrying every 5 s until
// the file is written whole and on storage: an identifier that is not stored
// would be replaced by a different one at the next start, and the device
// would become another camera in the cloud.
static void StoreCloudID(const char* ConfigDir, const char* id, Pace pace) {
  char path[256];
  IdPath(path, sizeof path, ConfigDir);
  // One text: the identifier and its line end, written whole in one go.
  size_t len = strlen(id);
  char* line = (char*)malloc(len + 2);
  if (line == nullptr) abort();
  memcpy(line, id, len);
  line[len] = '\n';
  line[len + 1] = '\0';
  // A new file is readable by all and writable by the service's user alone,
  // whatever the umask: another local user must not swap the device's
  // identity. An existing one (the integrator's, through a link perhaps)
  // keeps its own mode and owner.
  while (WriteStateFile(path, line, len + 1, 0644, kFlush) != 0) {
    // Reported under the routine that settles the identifier.
    KDEBUG_AS("GetCloudID",
              "Error write new UUID to file to %scloud.id check dir extis and writable "
              "-config_dir=/you/patch/\n",
              ConfigDir);
    Pause(pace, 5);
  }
  free(line);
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
      exit(1);
    }
    candidate = CopyText(mac);
  } else {
    candidate = mac_string;
    owned = false;
  }
  if (UsableCloudID(candidate)) return candidate;
  if (candidate[0] == '\0') {
    KDEBUG("CloudID file not found create new UUID\n");
  } else {
    KDEBUG("CloudID bad < 8 || > 50 CloudID = %s\n", candidate);
  }
  if (owned) free(candidate);
  char* id = GetBallancerCloudID(APIServer, APIPort, pace);
  StoreCloudID(ConfigDir, id, pace);
  return id;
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
    snprintf(mac, 18, "%02x:%02x:%02x:%02x:%02x:%02x", h[0], h[1], h[2], h[3], h[4], h[5]);
  }
  CloseFd(&fd);
  return ok ? 1 : 0;
}
