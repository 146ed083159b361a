#include "cloud/balancer.h"

#include <stdlib.h>
#include <string.h>

#include "cloud/message_scan.h"
#include "core/cloud_conn.h"
#include "core/format.h"
#include "core/log.h"
#include "core/netio.h"
#include "core/retry.h"
#include "defaults.h"

namespace {

// The largest answer the client reads: one receive, nothing further.
const size_t kAnswerMax = 256;

// What an attempt ended with; the caller chooses the pause. kNoSecure (a
// build with pins: the TLS handshake failed, and said why) is paced as a
// failed connect.
enum Outcome { kAnswered, kNoSocket, kNoConnect, kNoSecure, kNoSend, kNoAnswer };

// False for a failed handshake (never in a build without pins).
bool Secured(Outcome o) { return !(kCloudTls && o == kNoSecure); }

// The per-operation texts and pauses of one attempt.
struct AttemptPlan {
  const char* routine;
  const char* no_socket;
  const char* no_rcvtimeo;
  const char* no_sndtimeo;
  const char* no_connect;
  const char* no_send;
  bool pause_before_close;  // after a failed connect: pause, then close
  int connect_pause;
};

bool NeedsEncoding(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '%' || c == '#' || c == '?' || c == '&';
}

// A failed connect: logs and closes; a plan that pauses before closing takes
// its pause first (drawn as a failure of the retry r), any other leaves the
// pause to its caller. *fd ends at -1.
void ConnectFailed(const AttemptPlan& p, Pace pace, Retry* r, int* fd) {
  KDEBUG_AS(p.routine, "%s", p.no_connect);
  if (p.pause_before_close) RetryPause(pace, r, p.connect_pause);
  if (CloseFd(fd) != 0) KDEBUG_AS(p.routine, "close error\n");
}

// Why a TLS handshake with the balancer failed (a build with pins).
std::atomic<int> BalancerTls;

// One attempt: a new connection (2 s timeouts), the request sent, one receive
// into answer (kAnswerMax + 1 bytes, terminated after what arrived). The
// connection is closed before returning, whatever the outcome. pace and r
// serve only a plan that pauses before closing.
Outcome Exchange(const AttemptPlan& p, Pace pace, Retry* r, const char* server, int port,
                 const char* req, size_t req_len, char* answer, size_t* got) {
  Outbound c = ConnectOut(server, port, 2);
  if (c.fd < 0) {
    KDEBUG_AS(p.routine, "%s", p.no_socket);
    return kNoSocket;
  }
  if (c.timeouts & kRecvTimeoutFailed) KDEBUG_AS(p.routine, "%s", p.no_rcvtimeo);
  if (c.timeouts & kSendTimeoutFailed) KDEBUG_AS(p.routine, "%s", p.no_sndtimeo);
  CloudConn conn = CloudConnOf(c.fd);
  if (!c.connected) {
    ConnectFailed(p, pace, r, &conn.fd);
    return kNoConnect;
  }
  if (!CloudSecure(&conn, server, port, &BalancerTls, p.routine)) {
    ConnectFailed(p, pace, r, &conn.fd);
    return kNoSecure;
  }
  Outcome out = kAnswered;
  if (CloudWrite(&conn, req, req_len) < 0) {
    KDEBUG_AS(p.routine, "%s", p.no_send);
    out = kNoSend;
  } else {
    ssize_t n = CloudRecv(&conn, answer, kAnswerMax);
    *got = n > 0 ? (size_t)n : 0;
    answer[*got] = '\0';
    if (n <= 0) out = kNoAnswer;
  }
  CloudClose(&conn);
  return out;
}

// Why the device waits for the balancer, shared by both questions.
std::atomic<int> BalancerOffline;

// After a failed attempt: the cause, whenever debug is on, else at most once
// every 10 minutes.
void Failed(const AttemptPlan& p, const char* server, int port, Outcome o, const char* refused) {
  const char* why = o == kNoConnect ? "unreachable" : o != kAnswered ? "no answer" : refused;
  KOFFLINE(&BalancerOffline, p.routine, "offline: balancer %s:%d %s\n", server, port, why);
}

const char kNoCode200[] = "refused: no \"code\":200";
const char kNoValue[] = "refused: no value";

}  // namespace

bool UsableCloudID(const char* id) {
  size_t len = strlen(id);
  return len >= 8 && len <= 50;
}

char* EncodeRequestValue(const char* value) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t len = strlen(value);
  char* out = (char*)malloc(len * 3 + 1);
  if (out == nullptr) abort();
  char* w = out;
  for (const unsigned char* r = (const unsigned char*)value; *r != '\0'; ++r) {
    if (NeedsEncoding(*r)) {
      *w++ = '%';
      *w++ = kHex[*r >> 4];
      *w++ = kHex[*r & 15];
    } else {
      *w++ = (char)*r;
    }
  }
  *w = '\0';
  return out;
}

// snprintf's count is the untruncated length; what is sent is what fits.
static size_t Fitted(int n) {
  if (n < 0) return 0;
  return (size_t)n < kBalancerRequestSize ? (size_t)n : kBalancerRequestSize - 1;
}

size_t FormatUuidRequest(char* out, const char* APIServer) {
  return Fitted(Format(out, kBalancerRequestSize,
                         "GET /balancer/uuid HTTP/1.1\r\nHost: %s\r\nContent-Type: text/xml\r\n"
                         "Content-Length: 0\r\n\r\n",
                         APIServer));
}

size_t FormatServerRequest(char* out, const char* APIServer, const char* CloudID,
                           const char* vendor, const char* model) {
  char* id = EncodeRequestValue(CloudID);
  char* v = EncodeRequestValue(vendor);
  char* m = EncodeRequestValue(model);
  int n = Format(out, kBalancerRequestSize,
                   "GET /balancer/server/%s?vendor=%s&model=%s HTTP/1.1\r\nHost: %s\r\n"
                   "Content-Type: text/xml\r\nContent-Length: 0\r\n\r\n",
                   id, v, m, APIServer);
  free(id);
  free(v);
  free(m);
  return Fitted(n);
}

char* GetBallancerCloudID(const char* APIServer, int APIPort, Pace pace) {
  static const AttemptPlan plan = {
      "GetBallancerCloudID", "create socket error\n", "setsockopt failed\n",
      "setsockopt failed\n",
      "Connection to API server fail. Check internet connection to cloud server test ping "
      KORVO_PING_HINT_ADDRESS " on board.\n",
      "GetCloudServerAndPort Send register failed\n", true, 5};
  char req[kBalancerRequestSize];
  size_t req_len = FormatUuidRequest(req, APIServer);
  char answer[kAnswerMax + 1];
  Retry r = StartRetry(1);
  for (;;) {
    size_t got = 0;
    Outcome o = Exchange(plan, pace, &r, APIServer, APIPort, req, req_len, answer, &got);
    // No socket (descriptors or memory exhausted): a short pause, so the
    // retries do not spin.
    if (o == kNoSocket) {
      RetryPause(pace, &r, 1);
      continue;
    }
    const char* refused = kNoCode200;
    if (o == kAnswered && AnswerHasCode200(answer, got)) {
      char* id = ScanIdentifier(answer, got);
      // Held to the rule of a stored identifier: one that breaks it would
      // be replaced by yet another at every start. Such an answer counts as
      // one without a value, and is told with the line of a bad stored one,
      // so that a start-up that waits here says why.
      if (id != nullptr && UsableCloudID(id)) return id;
      if (id != nullptr)
        KDEBUG_AS("GetCloudID", "CloudID bad < 8 || > 50 CloudID = %s\n", id);
      free(id);
      refused = kNoValue;
    }
    if (!Secured(o)) continue;  // paused already, and said why
    Failed(plan, APIServer, APIPort, o, refused);
    if (o == kNoConnect) continue;  // paused already
    RetryPause(pace, &r, 5);
  }
}

namespace {

// One attempt of the relay-server question with the request req (req_len
// bytes): 0 when the answer was usable (the address updated in place), else
// the pause in seconds before the next attempt. Never pauses itself.
int ServerAttempt(const char* APIServer, int APIPort, const char* req, size_t req_len,
                  char** CloudServer, int* CloudPort) {
  static const AttemptPlan plan = {
      "GetCloudServerAndPort", "GetCloudServerAndPort not create socket\n",
      "setsockopt SO_RCVTIMEO failed\n", "setsockopt SO_SNDTIMEO failed\n",
      "create socket error\n", "send register error\n", false, 10};
  char answer[kAnswerMax + 1];
  size_t got = 0;
  Outcome o = Exchange(plan, kRealPace, nullptr, APIServer, APIPort, req, req_len, answer, &got);
  const char* refused = kNoCode200;
  if (o == kAnswered && AnswerHasCode200(answer, got)) {
    const char* before = *CloudServer;
    if (ScanRelayServer(answer, got, CloudServer, CloudPort) == 1) {
      // Taken as the answer says; a relay address the channels cannot use
      // is told here (debug), their failed connects later.
      const char* bad = *CloudServer == before   ? "kept: none in the answer"
                        : !IsAddress(*CloudServer) ? "unusable: no IPv4 address"
                                                   : nullptr;
      if (bad != nullptr)
        KDEBUG_AS("GetCloudServerAndPort", "relay address %s %s\n", *CloudServer, bad);
      return 0;
    }
    refused = kNoValue;
  }
  // A failed handshake said why, and is paced as a failed connect.
  if (!Secured(o)) return plan.connect_pause;
  if (o != kNoSocket) Failed(plan, APIServer, APIPort, o, refused);
  return o == kNoConnect ? plan.connect_pause : 5;
}

}  // namespace

int GetCloudServerAndPort(const char* APIServer, int APIPort, const char* CloudID,
                          char** CloudServer, int* CloudPort, const char* vendor,
                          const char* model, Pace pace) {
  char req[kBalancerRequestSize];
  size_t req_len = FormatServerRequest(req, APIServer, CloudID, vendor, model);
  Retry r = StartRetry(2);
  for (;;) {
    int sec = ServerAttempt(APIServer, APIPort, req, req_len, CloudServer, CloudPort);
    if (sec == 0) return 0;
    RetryPause(pace, &r, sec);
  }
}

bool AskCloudServerOnce(const char* APIServer, int APIPort, const char* CloudID,
                        char** CloudServer, int* CloudPort, const char* vendor,
                        const char* model) {
  char req[kBalancerRequestSize];
  size_t req_len = FormatServerRequest(req, APIServer, CloudID, vendor, model);
  return ServerAttempt(APIServer, APIPort, req, req_len, CloudServer, CloudPort) == 0;
}
