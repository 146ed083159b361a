#include "core/tls_link.h"

#include <bearssl.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/format.h"
#include "core/netio.h"

// x86: the AES instructions may be there (the CPU tells at run time).
#if defined(__x86_64__) || defined(__i386__)
#define KORVO_TLS_AES_HW 1
#else
#define KORVO_TLS_AES_HW 0
#endif

namespace {

// The engine's buffers. Input: one whole record of the largest size, since a
// server need not honour a request for smaller ones. Output: records of up to
// 8 KiB of data, as large as the plain relay's buffer (a record leaves as soon
// as it is made, so larger ones would only wait longer to fill).
const size_t kInputBuffer = BR_SSL_BUFSIZE_INPUT;
const size_t kOutputBuffer = 8192 + 85;  // data and the record's own overhead

// The suites, the server's choice among them: ECDHE only (forward secrecy),
// AEAD only, over keys of both kinds. Servers choose by their own order,
// and OpenSSL's default puts ChaCha20 before AES-128-GCM but after
// AES-256-GCM: a CPU with AES instructions (x86) offers AES-256-GCM too, so
// that such a server takes it, not ChaCha20 at several times the CPU time.
// Elsewhere (the cameras) ChaCha20 is the faster of the two, and SHA-384 is
// not linked.
const uint16_t kSuites[] = {
#if KORVO_TLS_AES_HW
    BR_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,       BR_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
#endif
    BR_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,       BR_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    BR_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, BR_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
};
const size_t kSuitesSoft = 4;  // the last ones: those without AES-256-GCM

// The DER of a P-256 SubjectPublicKeyInfo before its 65-byte point.
const unsigned char kP256KeyInfoHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// The DER of the rsaEncryption algorithm identifier (with its NULL).
const unsigned char kRsaAlgorithm[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                       0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};

// The server's chain, as the engine hands it over: the first certificate's
// key is decoded and its pin compared, the rest of the chain is ignored.
struct PinCheck {
  const br_x509_class* vtable;
  br_x509_decoder_context decoder;
  const TlsPins* pins;
  int certs;
  bool matched;
};

// The DER header of a tag and length into the hash.
void HashHead(br_sha256_context* h, unsigned char tag, size_t len) {
  unsigned char head[4] = {tag, 0, 0, 0};
  size_t n = 2;
  if (len < 0x80) {
    head[1] = (unsigned char)len;
  } else if (len < 0x100) {
    head[1] = 0x81;
    head[2] = (unsigned char)len;
    n = 3;
  } else {
    head[1] = 0x82;
    head[2] = (unsigned char)(len >> 8);
    head[3] = (unsigned char)len;
    n = 4;
  }
  br_sha256_update(h, head, n);
}

size_t HeadSize(size_t len) { return len < 0x80 ? 2 : len < 0x100 ? 3 : 4; }

// A DER INTEGER of an unsigned big-endian value: leading zeros dropped, one
// put back when the top bit is set.
struct DerInt {
  const unsigned char* v;
  size_t len;
  bool pad;
};

DerInt MakeInt(const unsigned char* v, size_t len) {
  while (len > 1 && v[0] == 0) {
    ++v;
    --len;
  }
  DerInt i = {v, len, len > 0 && (v[0] & 0x80) != 0};
  return i;
}

size_t IntContent(const DerInt& i) { return i.len + (i.pad ? 1 : 0); }

void HashInt(br_sha256_context* h, const DerInt& i) {
  static const unsigned char zero = 0;
  HashHead(h, 0x02, IntContent(i));
  if (i.pad) br_sha256_update(h, &zero, 1);
  br_sha256_update(h, i.v, i.len);
}

// The pin of a decoded key: the SHA-256 of its SubjectPublicKeyInfo as DER
// writes it (one encoding per key). False for a key of a kind the link does
// not take (an elliptic curve other than P-256).
bool PinOfKey(const br_x509_pkey* pk, unsigned char out[kPinSize]) {
  br_sha256_context h;
  br_sha256_init(&h);
  if (pk->key_type == BR_KEYTYPE_EC) {
    if (pk->key.ec.curve != BR_EC_secp256r1 || pk->key.ec.qlen != 65) return false;
    br_sha256_update(&h, kP256KeyInfoHead, sizeof kP256KeyInfoHead);
    br_sha256_update(&h, pk->key.ec.q, pk->key.ec.qlen);
  } else if (pk->key_type == BR_KEYTYPE_RSA) {
    DerInt n = MakeInt(pk->key.rsa.n, pk->key.rsa.nlen);
    DerInt e = MakeInt(pk->key.rsa.e, pk->key.rsa.elen);
    size_t ints = HeadSize(IntContent(n)) + IntContent(n) + HeadSize(IntContent(e)) + IntContent(e);
    size_t bits = 1 + HeadSize(ints) + ints;
    size_t all = sizeof kRsaAlgorithm + HeadSize(bits) + bits;
    static const unsigned char unused_bits = 0;
    HashHead(&h, 0x30, all);
    br_sha256_update(&h, kRsaAlgorithm, sizeof kRsaAlgorithm);
    HashHead(&h, 0x03, bits);
    br_sha256_update(&h, &unused_bits, 1);
    HashHead(&h, 0x30, ints);
    HashInt(&h, n);
    HashInt(&h, e);
  } else {
    return false;
  }
  br_sha256_out(&h, out);
  return true;
}

bool Pinned(const TlsPins* pins, const unsigned char pin[kPinSize]) {
  for (int i = 0; i < pins->count; ++i)
    if (memcmp(pins->pin[i], pin, kPinSize) == 0) return true;
  return false;
}

PinCheck* Check(const br_x509_class** ctx) { return (PinCheck*)(void*)ctx; }

void StartChain(const br_x509_class** ctx, const char*) {
  Check(ctx)->certs = 0;
  Check(ctx)->matched = false;
}

void StartCert(const br_x509_class** ctx, uint32_t) {
  PinCheck* c = Check(ctx);
  if (c->certs == 0) br_x509_decoder_init(&c->decoder, nullptr, nullptr);
}

void Append(const br_x509_class** ctx, const unsigned char* buf, size_t len) {
  PinCheck* c = Check(ctx);
  if (c->certs == 0) br_x509_decoder_push(&c->decoder, buf, len);
}

void EndCert(const br_x509_class** ctx) { ++Check(ctx)->certs; }

unsigned EndChain(const br_x509_class** ctx) {
  PinCheck* c = Check(ctx);
  if (c->certs == 0) return BR_ERR_X509_EMPTY_CHAIN;
  const br_x509_pkey* pk = br_x509_decoder_get_pkey(&c->decoder);
  if (pk == nullptr) {
    int err = br_x509_decoder_last_error(&c->decoder);
    return err != 0 ? (unsigned)err : BR_ERR_X509_TRUNCATED;
  }
  unsigned char pin[kPinSize];
  if (!PinOfKey(pk, pin) || !Pinned(c->pins, pin)) return BR_ERR_X509_NOT_TRUSTED;
  c->matched = true;
  return 0;
}

const br_x509_pkey* GetKey(const br_x509_class* const* ctx, unsigned* usages) {
  PinCheck* c = (PinCheck*)(void*)ctx;
  if (usages != nullptr) *usages = BR_KEYTYPE_KEYX | BR_KEYTYPE_SIGN;
  return c->matched ? br_x509_decoder_get_pkey(&c->decoder) : nullptr;
}

const br_x509_class kPinCheckClass = {sizeof(PinCheck), StartChain, StartCert, Append,
                                      EndCert,          EndChain,   GetKey};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

struct TlsLink {
  br_ssl_client_context client;
  PinCheck check;
  int fd;
  long long recv_ms;  // time limits of reads and writes; 0: none
  long long send_ms;
  unsigned char head[3];  // the first bytes the server sent: a record's type and version
  int head_len;
  bool closed;        // the server closed or reset the socket
  bool timed_out;
  unsigned char* buffer;
};

bool ParsePins(const char* text, TlsPins* out) {
  out->count = 0;
  const char* p = text;
  for (;;) {
    if (out->count == kMaxPins) return false;
    unsigned char* pin = out->pin[out->count];
    for (int i = 0; i < kPinSize * 2; ++i) {
      int d = HexDigit(p[i]);
      if (d < 0) return false;
      if (i % 2 == 0)
        pin[i / 2] = (unsigned char)(d << 4);
      else
        pin[i / 2] |= (unsigned char)d;
    }
    p += kPinSize * 2;
    ++out->count;
    if (*p == '\0') return true;
    if (*p != ',') return false;
    ++p;
  }
}

void PinOfKeyInfo(const unsigned char* der, size_t len, unsigned char out[kPinSize]) {
  br_sha256_context h;
  br_sha256_init(&h);
  br_sha256_update(&h, der, len);
  br_sha256_out(&h, out);
}

void TlsFailureText(TlsResult r, char* out, size_t size) {
  static const char* const kText[] = {
      "no failure",
      "server key not pinned",
      "not a TLS server",
      "protocol version below TLS 1.2",
      "no acceptable cipher suite",
      "handshake timed out",
      "connection closed during handshake",
  };
  if (r.failure == kTlsError)
    Format(out, size, "TLS error %d", r.code);
  else
    Format(out, size, "%s", kText[r.failure]);
}

int SystemRandom(void* buf, size_t len) {
  unsigned char* p = (unsigned char*)buf;
  size_t got = 0;
#ifdef SYS_getrandom
  while (got < len) {
    long n = syscall(SYS_getrandom, p + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) break;  // a kernel before 3.17
    if (n <= 0) return -1;
    got += (size_t)n;
  }
  if (got == len) return 0;
#endif
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (got < len) {
    ssize_t n = read(fd, p + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  return got == len ? 0 : -1;
}

namespace {

// Waits until fd has one of events or ms pass (EINTR resumes with the time
// left). Returns the events seen, 0 when the time ran out, -1 on an error.
int WaitFd(int fd, short events, long long ms) {
  long long end = MonotonicMs() + ms;
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, (int)(ms > 0x7fffffff ? 0x7fffffff : ms));
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    ms = end - MonotonicMs();
    if (ms < 0) ms = 0;
  }
}

// One move of engine records over the socket, without waiting: the pending
// output sent (as much as the socket takes) or input received. Returns the
// bytes moved, 0 when the socket had none for now, -1 when it failed or the
// server closed it (t->closed).
ssize_t MoveRecords(TlsLink* t, bool out) {
  br_ssl_engine_context* e = &t->client.eng;
  size_t len;
  ssize_t n;
  if (out) {
    unsigned char* buf = br_ssl_engine_sendrec_buf(e, &len);
    n = send(t->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) br_ssl_engine_sendrec_ack(e, (size_t)n);
  } else {
    unsigned char* buf = br_ssl_engine_recvrec_buf(e, &len);
    n = recv(t->fd, buf, len, MSG_DONTWAIT);
    if (n > 0) {
      for (ssize_t i = 0; i < n && t->head_len < 3; ++i) t->head[t->head_len++] = buf[i];
      br_ssl_engine_recvrec_ack(e, (size_t)n);
    }
  }
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n == 0 || errno == ECONNRESET || errno == EPIPE) t->closed = true;
  return -1;
}

const long long kNoLimit = 1LL << 50;

// Drives the engine until its state holds one of want's bits (want 0: until
// nothing is left to send), pending output always sent first. A wait ends the
// link when idle_ms pass without a byte moved, or at deadline (absolute, ms).
// Returns 0, or -1 when the link ended (failed, closed or timed out).
int Run(TlsLink* t, unsigned want, long long deadline, long long idle_ms) {
  br_ssl_engine_context* e = &t->client.eng;
  long long last = MonotonicMs();
  for (;;) {
    unsigned st = br_ssl_engine_current_state(e);
    if (st & BR_SSL_CLOSED) return -1;
    bool out = (st & BR_SSL_SENDREC) != 0;
    if (!out && (want == 0 || (st & want) != 0)) return 0;
    if (!out && (st & BR_SSL_RECVREC) == 0) return -1;  // nothing can move
    long long now = MonotonicMs();
    long long end = last + (idle_ms > 0 ? idle_ms : kNoLimit);
    if (deadline > 0 && deadline < end) end = deadline;
    if (now >= end) {
      t->timed_out = true;
      return -1;
    }
    int ev = WaitFd(t->fd, out ? POLLOUT : POLLIN, end - now);
    if (ev < 0) return -1;
    if (ev == 0) continue;
    ssize_t n = MoveRecords(t, out);
    if (n < 0) return -1;
    if (n > 0) last = MonotonicMs();
  }
}

// What a failed handshake came to.
TlsResult Classify(const TlsLink* t) {
  int err = br_ssl_engine_last_error(&t->client.eng);
  TlsResult r = {kTlsError, err};
  int alert = err >= BR_ERR_RECV_FATAL_ALERT && err < BR_ERR_SEND_FATAL_ALERT
                  ? err - BR_ERR_RECV_FATAL_ALERT
                  : -1;
  // A server's first record begins with its type, an alert (21) or a
  // handshake (22), and its version: the one the server chose, once chosen
  // (a server that chose TLS 1.1 and then found no suite of ours for it
  // says so only there).
  int version = t->head_len == 3 ? t->head[1] << 8 | t->head[2] : 0;
  if (t->head_len > 0 && t->head[0] != 21 && t->head[0] != 22)
    r.failure = kTlsNotTls;
  else if (err == BR_ERR_X509_NOT_TRUSTED)
    r.failure = kTlsNotPinned;
  else if (err == BR_ERR_UNSUPPORTED_VERSION || err == BR_ERR_BAD_VERSION || alert == 70 ||
           (alert >= 0 && version >= 0x0300 && version < 0x0303))
    r.failure = kTlsOldVersion;  // 70: protocol_version
  else if (err == BR_ERR_BAD_CIPHER_SUITE || alert == 40 || alert == 71)
    r.failure = kTlsNoSuite;     // 40: handshake_failure, 71: insufficient_security
  else if (t->timed_out)
    r.failure = kTlsTimedOut;
  else if (t->closed || err == BR_ERR_OK)
    r.failure = kTlsClosed;
  if (r.failure != kTlsError) r.code = 0;
  return r;
}

void FreeLink(TlsLink* t) {
  free(t->buffer);
  free(t);
}

}  // namespace

TlsLink* TlsConnect(int fd, const TlsPins* pins, int handshake_sec, TlsResult* result) {
  TlsResult fail = {kTlsError, BR_ERR_BAD_STATE};
  *result = fail;
  TlsLink* t = (TlsLink*)malloc(sizeof *t);
  unsigned char* buffer = (unsigned char*)malloc(kInputBuffer + kOutputBuffer);
  unsigned char seed[32];
  if (t == nullptr || buffer == nullptr || SystemRandom(seed, sizeof seed) != 0) {
    free(t);
    free(buffer);
    close(fd);
    return nullptr;
  }
  memset(t, 0, sizeof *t);
  t->fd = fd;
  t->buffer = buffer;
  t->check.vtable = &kPinCheckClass;
  t->check.pins = pins;
  br_ssl_client_context* cc = &t->client;
  br_ssl_engine_context* e = &cc->eng;
  br_ssl_client_zero(cc);
  br_ssl_engine_set_versions(e, BR_TLS12, BR_TLS12);
  const size_t all = sizeof kSuites / sizeof kSuites[0];
  br_ssl_engine_set_suites(e, kSuites, all);
  br_ssl_engine_set_hash(e, br_sha256_ID, &br_sha256_vtable);
  br_ssl_engine_set_prf_sha256(e, &br_tls12_sha256_prf);
#if KORVO_TLS_AES_HW
  if (br_aes_x86ni_ctr_get_vtable() != nullptr) {
    br_ssl_engine_set_hash(e, br_sha384_ID, &br_sha384_vtable);
    br_ssl_engine_set_prf_sha384(e, &br_tls12_sha384_prf);
  } else {
    br_ssl_engine_set_suites(e, kSuites + (all - kSuitesSoft), kSuitesSoft);
  }
#endif
  br_ssl_engine_set_default_aes_gcm(e);
  br_ssl_engine_set_default_chapol(e);
  // The generic curve code on the small integers the RSA check uses too:
  // 7 KB less than the P-256 code of its own in the camera build, at about
  // 1.6 times the time of a point multiplication there (a few ms each).
  br_ssl_engine_set_ec(e, &br_ec_prime_i15);
  br_ssl_engine_set_ecdsa(e, &br_ecdsa_i15_vrfy_asn1);
  br_ssl_engine_set_rsavrfy(e, &br_rsa_i15_pkcs1_vrfy);
  br_ssl_engine_set_x509(e, &t->check.vtable);
  br_ssl_engine_set_buffers_bidi(e, buffer, kInputBuffer, buffer + kInputBuffer, kOutputBuffer);
  br_ssl_engine_inject_entropy(e, seed, sizeof seed);
  memset(seed, 0, sizeof seed);
  // No server name: the server is reached by its address, and known by its key.
  long long deadline = MonotonicMs() + handshake_sec * 1000LL;
  if (!br_ssl_client_reset(cc, nullptr, 0) ||
      Run(t, BR_SSL_SENDAPP | BR_SSL_RECVAPP, deadline, 0) != 0) {
    *result = Classify(t);
    close(t->fd);
    FreeLink(t);
    return nullptr;
  }
  t->check.pins = nullptr;  // the caller's, read during the handshake only
  result->failure = kTlsOk;
  result->code = 0;
  return t;
}

void TlsSetTimeouts(TlsLink* t, int sec) {
  t->recv_ms = sec * 1000LL;
  t->send_ms = sec * 1000LL;
}

ssize_t TlsWriteAll(TlsLink* t, const void* buf, size_t len) {
  br_ssl_engine_context* e = &t->client.eng;
  const unsigned char* p = (const unsigned char*)buf;
  size_t left = len;
  while (left > 0) {
    if (Run(t, BR_SSL_SENDAPP, 0, t->send_ms) != 0) return -1;
    size_t room;
    unsigned char* dst = br_ssl_engine_sendapp_buf(e, &room);
    size_t n = left < room ? left : room;
    memcpy(dst, p, n);
    br_ssl_engine_sendapp_ack(e, n);
    p += n;
    left -= n;
  }
  br_ssl_engine_flush(e, 0);
  if (Run(t, 0, 0, t->send_ms) != 0) return -1;
  return (ssize_t)len;
}

ssize_t TlsRecv(TlsLink* t, void* buf, size_t len) {
  br_ssl_engine_context* e = &t->client.eng;
  if (Run(t, BR_SSL_RECVAPP, 0, t->recv_ms) != 0) {
    // The server's close notice, or its socket closed: the end of the stream.
    bool ended = t->closed || br_ssl_engine_last_error(e) == BR_ERR_OK;
    return ended && !t->timed_out ? 0 : -1;
  }
  // As a socket's receive: whatever has arrived, up to len bytes, across
  // records (a cloud's messages sent one after another arrive together, as
  // they would over plain TCP), without waiting for more.
  unsigned char* dst = (unsigned char*)buf;
  size_t got = 0;
  while (got < len) {
    unsigned st = br_ssl_engine_current_state(e);
    if (st & BR_SSL_RECVAPP) {
      size_t avail;
      unsigned char* src = br_ssl_engine_recvapp_buf(e, &avail);
      size_t n = len - got < avail ? len - got : avail;
      memcpy(dst + got, src, n);
      br_ssl_engine_recvapp_ack(e, n);
      got += n;
    } else if ((st & BR_SSL_SENDREC) != 0 || (st & BR_SSL_RECVREC) == 0 ||
               WaitFd(t->fd, POLLIN, 0) <= 0 || MoveRecords(t, false) <= 0) {
      break;  // the next read sees an end, if one came
    }
  }
  return (ssize_t)got;
}

namespace {

// The four waits of a relay: each one's time limit runs from when it began
// or last moved a byte.
enum { kCamIn, kCamOut, kCloudIn, kCloudOut, kWaits };

// Moves the camera's bytes into the engine (flushed as a record at once) or
// the engine's data to the camera. Returns the bytes moved, 0 when none for
// now, -1 when the camera's socket ended.
ssize_t MoveCamera(br_ssl_engine_context* e, int cam, bool out) {
  size_t len;
  ssize_t n;
  if (out) {
    unsigned char* buf = br_ssl_engine_recvapp_buf(e, &len);
    n = send(cam, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) br_ssl_engine_recvapp_ack(e, (size_t)n);
  } else {
    unsigned char* buf = br_ssl_engine_sendapp_buf(e, &len);
    n = recv(cam, buf, len, MSG_DONTWAIT);
    if (n > 0) {
      br_ssl_engine_sendapp_ack(e, (size_t)n);
      br_ssl_engine_flush(e, 0);
    }
  }
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

}  // namespace

TlsRelayEnd TlsRelay(TlsLink* t, int cam, int cam_sec, int cloud_sec) {
  br_ssl_engine_context* e = &t->client.eng;
  const long long limit[kWaits] = {cam_sec * 1000LL, cam_sec * 1000LL, cloud_sec * 1000LL,
                                   cloud_sec * 1000LL};
  long long since[kWaits] = {0, 0, 0, 0};
  bool was[kWaits] = {false, false, false, false};
  // A wait is tried without a poll until a move finds nothing for it (the
  // socket would block); only then does it wait in poll. While bytes flow
  // that saves a poll per move; a poll still comes after every
  // kMovesPerPoll moves, so that no wait goes unseen behind a busy one.
  bool blocked[kWaits] = {false, false, false, false};
  const int kMovesPerPoll = 8;
  int unpolled = 0;
  for (;;) {
    unsigned st = br_ssl_engine_current_state(e);
    if (st & BR_SSL_CLOSED) return kRelayCloudEnded;
    bool on[kWaits] = {(st & BR_SSL_SENDAPP) != 0, (st & BR_SSL_RECVAPP) != 0,
                       (st & BR_SSL_RECVREC) != 0, (st & BR_SSL_SENDREC) != 0};
    long long now = MonotonicMs();
    long long end = now + kNoLimit;
    bool ready = false;  // a wait to try at once
    for (int w = 0; w < kWaits; ++w) {
      if (on[w] && !was[w]) since[w] = now;
      was[w] = on[w];
      if (!on[w]) continue;
      if (now - since[w] >= limit[w]) return w < kCloudIn ? kRelayCameraEnded : kRelayCloudEnded;
      if (since[w] + limit[w] < end) end = since[w] + limit[w];
      if (!blocked[w]) ready = true;
    }
    if (!ready || unpolled >= kMovesPerPoll) {
      // A socket with no wait is left out: its hang-up would end every poll.
      short cloud_ev = (short)((on[kCloudIn] ? POLLIN : 0) | (on[kCloudOut] ? POLLOUT : 0));
      short cam_ev = (short)((on[kCamIn] ? POLLIN : 0) | (on[kCamOut] ? POLLOUT : 0));
      struct pollfd p[2] = {{cloud_ev != 0 ? t->fd : -1, cloud_ev, 0},
                            {cam_ev != 0 ? cam : -1, cam_ev, 0}};
      long long wait = ready ? 0 : end - now;
      int r = poll(p, 2, (int)(wait > 0x7fffffff ? 0x7fffffff : wait));
      if (r < 0 && errno != EINTR) return kRelayCloudEnded;
      unpolled = 0;
      // A hang-up or error shows in the move.
      const short gone = POLLERR | POLLHUP;
      if (r > 0) {
        if (p[0].revents & (POLLIN | gone)) blocked[kCloudIn] = false;
        if (p[0].revents & (POLLOUT | gone)) blocked[kCloudOut] = false;
        if (p[1].revents & (POLLIN | gone)) blocked[kCamIn] = false;
        if (p[1].revents & (POLLOUT | gone)) blocked[kCamOut] = false;
      }
      if (r <= 0 && !ready) continue;
      now = MonotonicMs();
    } else {
      ++unpolled;
    }
    // Whatever may be ready moves once.
    if (on[kCloudOut] && !blocked[kCloudOut]) {
      ssize_t n = MoveRecords(t, true);
      if (n < 0) return kRelayCloudEnded;
      if (n > 0) since[kCloudOut] = now;
      blocked[kCloudOut] = n == 0;
    } else if (on[kCloudIn] && !blocked[kCloudIn]) {
      ssize_t n = MoveRecords(t, false);
      if (n < 0) return kRelayCloudEnded;
      if (n > 0) since[kCloudIn] = now;
      blocked[kCloudIn] = n == 0;
    }
    if (on[kCamOut] && !blocked[kCamOut]) {
      ssize_t n = MoveCamera(e, cam, true);
      if (n < 0) return kRelayCameraEnded;
      if (n > 0) since[kCamOut] = now;
      blocked[kCamOut] = n == 0;
    } else if (on[kCamIn] && !blocked[kCamIn]) {
      ssize_t n = MoveCamera(e, cam, false);
      if (n < 0) {
        // What the camera sent before it ended still goes out, as each of
        // its bytes would have been sent before the next was read.
        Run(t, 0, 0, limit[kCloudOut]);
        return kRelayCameraEnded;
      }
      if (n > 0) since[kCamIn] = now;
      blocked[kCamIn] = n == 0;
    }
  }
}

int TlsClose(TlsLink** t) {
  if (*t == nullptr) return 0;
  TlsLink* l = *t;
  *t = nullptr;
  br_ssl_engine_context* e = &l->client.eng;
  if ((br_ssl_engine_current_state(e) & BR_SSL_CLOSED) == 0) {
    br_ssl_engine_close(e);
    if (br_ssl_engine_current_state(e) & BR_SSL_SENDREC) MoveRecords(l, true);
  }
  int rc = close(l->fd);
  FreeLink(l);
  return rc;
}
