#include "channel/relay.h"

#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "channel/socket_client.h"
#include "core/log.h"
#include "core/netio.h"
#include "core/thread.h"

namespace {

// Each direction's own buffer; the size is part of the relay's contract.
const size_t kRelayBuffer = 8096;
// A silent or stalled camera ends the relay after this long...
const int kCameraTimeout = 10;
// ...and a silent or stalled cloud after this long.
const int kCloudTimeout = 60;

// Moves bytes from *src to *dst, one receive at a time, until a receive ends
// or a send fails; then shuts both sockets down so that the other direction's
// pending receive or send returns at once. Closes nothing. who names the
// routine in the log lines.
void RelayDirection(RelayPair* p, const char* who) {
  char buf[kRelayBuffer];
  for (;;) {
    ssize_t n = RecvSome(*p->src, buf, sizeof buf);
    if (n <= 0) {
      KDEBUG_AS(who, "Close Read Loop\n");
      break;
    }
    if (WriteAll(*p->dst, buf, (size_t)n) < 0) {
      KDEBUG_AS(who, "Close write Loop\n");
      break;
    }
  }
  // A socket already shut down answers ENOTCONN; that is expected here.
  shutdown(*p->src, SHUT_RDWR);
  shutdown(*p->dst, SHUT_RDWR);
}

void CloseCamera(int* cam) {
  if (CloseFd(cam) != 0) KLOG_AS("CloudStart", "close(cam_sock) Err \n");
}

void CloseCloud(CloudConn* sock) {
  if (CloudClose(sock) != 0) KLOG_AS("CloudStart", "close(sock) Err \n");
}

void CloseBoth(int* cam, CloudConn* sock) {
  CloseCamera(cam);
  CloseCloud(sock);
}

}  // namespace

void* CloudLoopCamera(void* arg) {
  KDEBUG("Camera thread start \n");
  RelayDirection((RelayPair*)arg, "CloudLoopCamera");
  KDEBUG("CAMERA thread exit\n");
  return nullptr;
}

void CloudLoopServer(RelayPair* pair) {
  KDEBUG("Server thread start\n");
  RelayDirection(pair, "CloudLoopServer");
  KDEBUG("SERVER thread exit\n");
}

int CloudStart(CloudConn sock, const char* hello, int len, const char* host, int port) {
  KLOG("CloudStart: Connect to camera...\n");
  int cam = SocketClient(host, port);
  if (cam < 0) {
    // A URL with credentials but neither port nor path leaves them in host;
    // the log shows only what follows the last '@'.
    const char* at = strrchr(host, '@');
    KDEBUG("Connect to Camera Error, please check you stream %s %d\n", at ? at + 1 : host, port);
    CloseCloud(&sock);
    return 0;
  }
  KDEBUG("Socket created\n");
  // The first request goes out before the timeouts are set.
  if (len <= 0 || WriteAll(cam, hello, (size_t)len) <= 0) {
    KDEBUG("Camera hello write failed\n");
    CloseBoth(&cam, &sock);
    return 1;
  }
  if (SetTimeouts(cam, kCameraTimeout) != 0) {
    KDEBUG("cam_sock setsockopt failed\n");
    CloseBoth(&cam, &sock);
    return 0;
  }
  if (CloudSetTimeouts(&sock, kCloudTimeout) != 0) {
    KDEBUG("sock setsockopt failed\n");
    CloseBoth(&cam, &sock);
    return 0;
  }
  KLOG("Start Working Chanel Online\n");
#if KORVO_TLS
  // One thread for both directions: the link's engine is not shared.
  TlsRelayEnd end = TlsRelay(sock.tls, cam, kCameraTimeout, kCloudTimeout);
  KDEBUG("relay ended by the %s\n", end == kRelayCameraEnded ? "camera" : "cloud");
#else
  RelayPair to_camera = {&sock.fd, &cam};
  RelayPair to_cloud = {&cam, &sock.fd};
  pthread_t camera_thread;
  if (StartThread(&camera_thread, CloudLoopCamera, &to_camera) != 0) {
    KDEBUG("not create thread\n");
    CloseBoth(&cam, &sock);
    return 1;
  }
  CloudLoopServer(&to_cloud);
  KDEBUG("waiting for Camera thread exit...\n");
  pthread_join(camera_thread, nullptr);
#endif
  // Closed only now: neither direction can touch a socket after the join.
  CloseBoth(&cam, &sock);
  KDEBUG("Stop Working Chanel Offile \n");
  return 0;
}
