#include "channel/chloop.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "channel/relay.h"
#include "channel/socket_client.h"
#include "core/cloud_conn.h"
#include "core/log.h"
#include "core/log_output.h"
#include "core/netio.h"
#include "core/retry.h"
#include "core/text_out.h"

// The answer to a keep-alive, two bytes on the wire. The cloud's side keeps
// its own copy (tools/dev/fakes/fake_relay.h, kKeepAliveReply; the simulator
// counts through it), as a peer would: a change here shows in the tests.
static const char kKeepAliveReply[] = "ok";

namespace {

const int kRegisterTimeout = 5;   // while the REGISTER message goes out
const int kWaitTimeout = 120;     // the cloud must send something this often
const size_t kRecvSize = 256;     // one message from the cloud
// Seconds of unproven attempts, with no channel's connection proven, after
// which the relay server counts as gone and the device asks the balancer.
const int kUnusableSec = 600;

// Attempts start at least this long apart, from start to start, whatever
// came of the earlier one: nothing the cloud or the camera does can make a
// channel loop.
const int kSpacingSec = 1;
// A connection is proven (the relay server is healthy) when the cloud sent
// the start command on it, or a keep-alive packet whose "ok" went out, and
// it lived, relay session included, at least this long. Either sign alone is
// cheap for a sick server: a start command or a keep-alive followed by a
// close or a reset, or a camera that refuses or closes, ends within a second
// or two, and counts as a failure.
const int kProvenSec = 5;
// Failures in a row, of connections that were made but not proven, that keep
// the fixed pace; each cost the server a session. A refused connect costs it
// nothing and keeps the pace longer (kRetryFixedFailures), long enough to
// meet a restarting relay server.
const int kSessionFixedFailures = 3;

// What one attempt came to: proven, or the fixed pause before the next one
// (0: kSessionPauseSec, counted from the attempt's start).
const int kProven = -1;
const int kConnectFailed = 2;  // the pause after a failed connect
// The fixed pause after a connection that was made but ended unproven. Its
// draws (1.2 to 2.8 s, as wide as a failed connect's) lie above the spacing:
// a narrower draw cut by the spacing left half of the channels dropped
// together at exactly a second, and a whole draw of a second's width still
// kept an eighth of them in each 100 ms.
const int kSessionPauseSec = 2;

// A connection that was opened at opened_ms and showed a healthy server
// (answered) is proven once it has lived kProvenSec; every channel of the
// device learns when. True when it is.
bool Proven(const ChannelInfo* ch, long long opened_ms, bool answered) {
  const ChannelShared* sh = ch->shared;
  long long now = MonotonicMs();
  if (!answered || now - opened_ms < kProvenSec * sh->pace.second_ms) return false;
  sh->provenMs.store((unsigned)now);
  return true;
}

// Waits until kSpacingSec have passed since the previous attempt's start
// (*last_start, -1 before the first), then marks this one's.
void SpaceAttempt(Pace pace, long long* last_start) {
  if (*last_start >= 0) SleepMs(*last_start + kSpacingSec * pace.second_ms - MonotonicMs());
  *last_start = MonotonicMs();
}

// Whether kUnusableSec have passed since the channel's run of unproven
// attempts began (streak_ms) and since any channel's connection was proven.
// Ages in 32 bits of milliseconds, counted modulo 2^32: right for the ages
// that matter here (weeks).
bool Unusable(const ChannelShared* sh, unsigned streak_ms) {
  unsigned now = (unsigned)MonotonicMs();
  unsigned age = now - sh->provenMs.load();
  if (now - streak_ms < age) age = now - streak_ms;
  return age >= (unsigned)(kUnusableSec * sh->pace.second_ms);
}

// Once the relay server is unusable, the device's first channel asks the
// balancer for the relay server again, while the others go on trying: one
// question (it returns whatever its outcome), so the channel goes on with
// the address that is then published, and the next question waits for ten
// more minutes. True when it asked.
bool GoBackToBalancer(const ChannelInfo* ch, const RelayReask* reask, unsigned streak_ms) {
  const ChannelShared* sh = ch->shared;
  if (ch->index != 0 || reask == nullptr || !Unusable(sh, streak_ms)) return false;
  KLOG_AS("ChLoop", "relay server unusable for %d s, asking the balancer again\n", kUnusableSec);
  reask->ask(reask->owner);
  sh->provenMs.store((unsigned)MonotonicMs());
  return true;
}

// Both timeouts of the cloud connection; a failure is logged by which failed.
int SetCloudTimeouts(CloudConn* c, int sec) {
  int rc = CloudSetTimeouts(c, sec);
  if (rc == kRecvTimeoutFailed) KDEBUG_AS("ChLoop", "setsockopt SO_RCVTIMEO failed\n");
  if (rc == kSendTimeoutFailed) KDEBUG_AS("ChLoop", "setsockopt SO_SNDTIMEO failed\n");
  return rc == 0 ? 0 : -1;
}

int SendRegister(CloudConn* c, const char* msg, size_t len) {
  KDEBUG_AS("ChLoop", "Send register ... \n");
  if (CloudWrite(c, msg, len) < 0) {
    KDEBUG_AS("ChLoop", "Send register failed\n");
    return -1;
  }
  KDEBUG_AS("ChLoop", "Send register success \n");
  return 0;
}

// Sets the registering timeouts, sends the REGISTER message (len bytes of
// msg) and sets the waiting timeouts. On failure closes *sock and returns -1.
int Register(CloudConn* sock, const char* msg, size_t len) {
  if (SetCloudTimeouts(sock, kRegisterTimeout) == 0 && SendRegister(sock, msg, len) == 0 &&
      SetCloudTimeouts(sock, kWaitTimeout) == 0)
    return 0;
  if (CloudClose(sock) != 0) KDEBUG_AS("ChLoop", "close(sock) Err \n");
  return -1;
}

void DropConnection(CloudConn* sock) {
  if (CloudClose(sock) != 0) KLOG_AS("ChLoop", "close(sock) Err \n");
}

// The received text (up to its first zero byte) and a line end on standard
// output, in one write, whole or not at all like a log line; text has room
// for one more byte.
void PrintBadHello(char* text) {
  size_t len = strlen(text);
  text[len] = '\n';
  WriteLogLine(STDOUT_FILENO, text, len + 1);
}

// Waits for the cloud on a registered connection, opened at opened_ms, until
// the attempt ends. *sock is closed when it returns, here or by the relay.
// *answered tells whether the cloud sent the start command or a keep-alive
// packet whose "ok" went out.
void Serve(ChannelInfo* ch, CloudConn* sock, long long opened_ms, bool* answered) {
  char buf[kRecvSize + 2];
  for (;;) {
    KDEBUG_AS("ChLoop", "uri = /%s ,wating recv data ... \n", ch->path);
    ssize_t n = CloudRecv(sock, buf, kRecvSize);
    KDEBUG_AS("ChLoop", "uri = /%s ,sock recv data success, len:%d \n", ch->path, (int)n);
    if (n <= 0) {
      KDEBUG_AS("ChLoop", "Read Task Error\n");
      if (CloudClose(sock) != 0) KLOG_AS("ChLoop", "close(sock) Err\n");
      return;
    }
    // Judged as text: this receive's bytes up to the first zero byte among them.
    buf[n] = '\0';
    CloudMessage kind = ClassifyCloudMessage(buf);
    if (kind == kCloudStart) {
      *answered = true;
      Proven(ch, opened_ms, true);  // told now too: a session may last for hours
      ch->status.store('2');
      KDEBUG_AS("ChLoop", "Recive start stream command from Server start Cloud "
                          "<<<<<<<<<<<<<<<<<<<<<<<<\n");
      KDEBUG_AS("ChLoop", "CloudStart...  uri = /%s\n", ch->path);
      CloudConn handed = *sock;
      *sock = CloudConnOf(-1);  // the relay owns it now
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
    if (CloudWrite(sock, kKeepAliveReply, sizeof kKeepAliveReply - 1) < 0) {
      KDEBUG_AS("ChLoop", "Send OK Error \n");
      DropConnection(sock);
      return;
    }
    *answered = true;
    Proven(ch, opened_ms, true);  // a long healthy connection stays proven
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

// Why channels stay offline: the relay server cannot be reached, or (a
// build with pins) its TLS handshake fails.
static std::atomic<int> RelayOffline;
static std::atomic<int> RelayTls;

namespace {

// One connection attempt with the REGISTER message msg (len bytes): connect,
// register, serve. Returns kProven, or the fixed pause in seconds before the
// next attempt (0: at once).
int Attempt(ChannelInfo* ch, const char* msg, size_t len, bool first) {
  // One read: the host and port of one published address.
  const RelayAddress* relay = ch->shared->relay.load();
  // Only the first connection of a run of unproven ones is always told.
  int sock = SocketClient(relay->host, relay->port, first);
  if (sock < 0) {
    KOFFLINE(&RelayOffline, "ChLoop", "offline: relay %s:%d unreachable, uri = /%s\n",
             relay->host, relay->port, ch->path);
    return kConnectFailed;
  }
  long long opened_ms = MonotonicMs();
  KDEBUG_AS("ChLoop", "uri = /%s ,connect SocketClient success \n", ch->path);
  // A failed handshake is a failed connect; nothing was sent.
  CloudConn conn = CloudConnOf(sock);
  if (!CloudSecure(&conn, relay->host, relay->port, &RelayTls, "ChLoop")) return kConnectFailed;
  if (Register(&conn, msg, len) != 0) return 1;
  ch->status.store('1');
  bool answered = false;
  Serve(ch, &conn, opened_ms, &answered);
  return Proven(ch, opened_ms, answered) ? kProven : 0;
}

}  // namespace

void ChLoop(ChannelInfo* ch, const RelayReask* reask) {
  // The channel's fields are fixed: one message for its life. A cut one is
  // not the channel's and could never register it: such a channel sends
  // nothing, says so once and stays offline.
  char msg[kRegisterSize];
  size_t len = FormatRegister(ch, msg);
  if (len == 0) {
    KLOG_AS("ChLoop", "offline: uri = /%s ,REGISTER over 1023 bytes, not sent\n", ch->path);
    for (;;) SleepSeconds(3600);
  }
  const ChannelShared* sh = ch->shared;
  Retry retry = StartRetry((unsigned)ch->index + 3);
  unsigned streak_ms = 0;  // when the current run of unproven attempts began
  long long start = -1;    // when the latest attempt began
  for (;;) {
    ch->status.store('0');
    SpaceAttempt(sh->pace, &start);
    if (retry.failures == 0) streak_ms = (unsigned)start;
    int sec = Attempt(ch, msg, len, retry.failures == 0);
    if (sec == kProven) {
      retry.failures = 0;  // a proven connection is made again at once
      continue;
    }
    // Drawn around the fixed pause, backed off after a few. "At once" is
    // paced, counted from the attempt's start, so that a server that closes
    // every connection at once is not met in a loop.
    // The draw starts no earlier than the spacing, nor than now for a pause
    // counted from the start, so neither clips it: channels dropped together
    // draw apart from the first retry on, instead of many of them waiting
    // exactly the spacing (or nothing) and staying in step.
    int fixed = sec == kConnectFailed ? kRetryFixedFailures : kSessionFixedFailures;
    long long spent = MonotonicMs() - start;
    long long spacing = kSpacingSec * sh->pace.second_ms;
    long long least = sec == 0 ? (spent > spacing ? spent : spacing) : spacing - spent;
    long long ms = RetryPauseMs(sh->pace, &retry, sec > 0 ? sec : kSessionPauseSec, fixed, least);
    if (sec == 0) ms -= spent;
    SleepMs(ms);
    if (GoBackToBalancer(ch, reask, streak_ms)) retry.failures = 0;
  }
}
