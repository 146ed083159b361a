#include "channel/chloop.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "channel/relay.h"
#include "channel/socket_client.h"
#include "core/log.h"
#include "core/log_output.h"
#include "core/netio.h"
#include "core/text_out.h"

namespace {

const int kRegisterTimeout = 5;   // while the REGISTER message goes out
const int kWaitTimeout = 120;     // the cloud must send something this often
const size_t kRecvSize = 256;     // one message from the cloud
// A new connection attempt starts no sooner than one second (at pace) after
// the previous one started, so a relay server that accepts and closes at once
// cannot drive the channel into a busy loop. Attempts that lived longer
// reconnect at once.
void SpaceAttempt(Pace pace, long long* last_start) {
  if (*last_start >= 0) {
    long long since = MonotonicMs() - *last_start;
    if (since < pace.second_ms) SleepMs(pace.second_ms - since);
  }
  *last_start = MonotonicMs();
}

// Both timeouts of the cloud connection; a failure is logged by which failed.
int SetCloudTimeouts(int fd, int sec) {
  int rc = SetTimeouts(fd, sec);
  if (rc == kRecvTimeoutFailed) KDEBUG_AS("ChLoop", "setsockopt SO_RCVTIMEO failed\n");
  if (rc == kSendTimeoutFailed) KDEBUG_AS("ChLoop", "setsockopt SO_SNDTIMEO failed\n");
  return rc == 0 ? 0 : -1;
}

int SendRegister(int fd, const char* msg, size_t len) {
  KDEBUG_AS("ChLoop", "Send register ... \n");
  if (WriteAll(fd, msg, len) < 0) {
    KDEBUG_AS("ChLoop", "Send register failed\n");
    return -1;
  }
  KDEBUG_AS("ChLoop", "Send register success \n");
  return 0;
}

// Sets the registering timeouts, sends the REGISTER message (len bytes of
// msg) and sets the waiting timeouts. On failure closes *sock and returns -1.
int Register(int* sock, const char* msg, size_t len) {
  if (SetCloudTimeouts(*sock, kRegisterTimeout) == 0 && SendRegister(*sock, msg, len) == 0 &&
      SetCloudTimeouts(*sock, kWaitTimeout) == 0)
    return 0;
  if (CloseFd(sock) != 0) KDEBUG_AS("ChLoop", "close(sock) Err \n");
  return -1;
}

void DropConnection(int* sock) {
  if (CloseFd(sock) != 0) KLOG_AS("ChLoop", "close(sock) Err \n");
}

// The received text (up to its first zero byte) and a line end on standard
// output, in one write, whole or not at all like a log line; text has room
// for one more byte.
void PrintBadHello(char* text) {
  size_t len = strlen(text);
  text[len] = '\n';
  WriteLogLine(STDOUT_FILENO, text, len + 1);
}

// Waits for the cloud on a registered connection until the attempt ends.
// *sock is closed when it returns, here or by the relay.
void Serve(ChannelInfo* ch, int* sock) {
  char buf[kRecvSize + 2];
  for (;;) {
    KDEBUG_AS("ChLoop", "uri = /%s ,wating recv data ... \n", ch->path);
    ssize_t n = RecvSome(*sock, buf, kRecvSize);
    KDEBUG_AS("ChLoop", "uri = /%s ,sock recv data success, len:%d \n", ch->path, (int)n);
    if (n <= 0) {
      KDEBUG_AS("ChLoop", "Read Task Error\n");
      if (CloseFd(sock) != 0) KLOG_AS("ChLoop", "close(sock) Err\n");
      return;
    }
    // Judged as text: this receive's bytes up to the first zero byte among them.
    buf[n] = '\0';
    CloudMessage kind = ClassifyCloudMessage(buf);
    if (kind == kCloudStart) {
      ch->status.store('2');
      KDEBUG_AS("ChLoop", "Recive start stream command from Server start Cloud "
                          "<<<<<<<<<<<<<<<<<<<<<<<<\n");
      KDEBUG_AS("ChLoop", "CloudStart...  uri = /%s\n", ch->path);
      int handed = *sock;
      *sock = -1;  // the relay owns it now
      CloudStart(handed, buf, (int)n, ch->host, ch->port);
      return;
    }
    if (kind == kCloudBad) {
      KDEBUG_AS("ChLoop", "Read Bad Hello \n");
      if (EnableDubug == 1) PrintBadHello(buf);
      DropConnection(sock);
      return;
    }
    KLOG_AS("ChLoop", "Recive ACK Packet , uri = /%s\n", ch->path);
    if (WriteAll(*sock, "ok", 2) < 0) {
      KDEBUG_AS("ChLoop", "Send OK Error \n");
      DropConnection(sock);
      return;
    }
    Pause(ch->shared->pace, 1);
  }
}

}  // namespace

size_t FormatRegister(const ChannelInfo* ch, char* out) {
  // Plain mode: a longer message is cut to its first 1023 bytes.
  TextOut t;
  TextStart(&t, out, kRegisterSize, false);
  TextPuts(&t, "REGISTER={\"cloudid\":\"");
  JsonEscapeValue(&t, ch->shared->cloudId);
  TextPuts(&t, "/");
  TextInt(&t, ch->index + 1);
  TextPuts(&t, "\",\"login\":\"");
  JsonEscapeValue(&t, ch->login);
  TextPuts(&t, "\",\"password\":\"");
  JsonEscapeValue(&t, ch->password);
  TextPuts(&t, "\",\"uri\":\"/");
  JsonEscapeValue(&t, ch->path);
  TextPuts(&t, "\",\"model\":\"");
  JsonEscapeValue(&t, ch->shared->model);
  TextPuts(&t, "\",\"vendor\":\"");
  JsonEscapeValue(&t, ch->shared->vendor);
  TextPuts(&t, "\",\"devkey\":\"");
  JsonEscapeValue(&t, ch->shared->devKey);
  TextPuts(&t, "\"}");
  return t.cut ? 0 : t.len;
}

CloudMessage ClassifyCloudMessage(const char* text) {
  if (strstr(text, "RTSP") != nullptr) return kCloudStart;
  if (strstr(text, "\r\n\r\n") != nullptr) return kCloudKeepAlive;
  return kCloudBad;
}

// Why channels stay offline: the relay server cannot be reached.
static std::atomic<int> RelayOffline;

void ChLoop(ChannelInfo* ch) {
  // The channel's fields are fixed: one message for its life. A cut one is
  // not the channel's and could never register it: such a channel sends
  // nothing, says so once and stays offline.
  char msg[kRegisterSize];
  size_t len = FormatRegister(ch, msg);
  if (len == 0) {
    KLOG_AS("ChLoop", "offline: uri = /%s ,REGISTER over 1023 bytes, not sent\n", ch->path);
    for (;;) SleepSeconds(3600);
  }
  long long last_start = -1;
  for (;;) {
    ch->status.store('0');
    SpaceAttempt(ch->shared->pace, &last_start);
    int sock = SocketClient(ch->shared->cloudServer, ch->shared->cloudPort);
    if (sock < 0) {
      KOFFLINE(&RelayOffline, "ChLoop", "offline: relay %s:%d unreachable, uri = /%s\n",
               ch->shared->cloudServer, ch->shared->cloudPort, ch->path);
      Pause(ch->shared->pace, 2);
      continue;
    }
    KDEBUG_AS("ChLoop", "uri = /%s ,connect SocketClient success \n", ch->path);
    if (Register(&sock, msg, len) != 0) {
      Pause(ch->shared->pace, 1);
      continue;
    }
    ch->status.store('1');
    Serve(ch, &sock);
  }
}
