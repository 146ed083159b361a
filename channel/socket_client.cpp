#include "channel/socket_client.h"

#include "core/log.h"
#include "core/netio.h"

int SocketClient(const char* address, int port, bool tell_success) {
  Outbound c = ConnectOut(address, port, 0);
  if (c.fd < 0) {
    KLOG("socket Err\n");
    return -1;
  }
  if (!c.connected) {
    CloseFd(&c.fd);
    return -1;
  }
  if (tell_success || EnableDubug == 1) KLOG("connect success\n");
  return c.fd;
}
