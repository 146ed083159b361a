// TLS 1.2 as the cloud link's client, over a connected TCP socket. The
// server is known by its key alone: a pin is the SHA-256 of the server's DER
// SubjectPublicKeyInfo. Names, dates and authorities are never looked at (a
// camera often boots without a correct clock). Server keys: ECDSA P-256 and
// RSA (2048 bits and up); key exchange ECDHE over P-256; AES-GCM and
// ChaCha20-Poly1305 only. No application byte is sent or received before the
// server proved it holds a pinned key.
//
// One link is used by one thread at a time (the engine is not shared).
#pragma once

#include <stddef.h>
#include <sys/types.h>

enum { kPinSize = 32, kMaxPins = 4 };

// The pins a build trusts.
struct TlsPins {
  unsigned char pin[kMaxPins][kPinSize];
  int count;
};

// Reads pins as the build setting writes them: 64 hex digits each (either
// case), separated by commas. False, with *out undefined, for anything else:
// an empty text, a pin of another length, a non-hex digit, an empty item or
// more than kMaxPins pins.
bool ParsePins(const char* text, TlsPins* out);

// The SHA-256 pin of a DER SubjectPublicKeyInfo.
void PinOfKeyInfo(const unsigned char* der, size_t len, unsigned char out[kPinSize]);

// Why a handshake failed. Each has its text (TlsFailureText).
enum TlsFailure {
  kTlsOk,
  kTlsNotPinned,    // the server's key is none of the pins
  kTlsNotTls,       // the server answered with bytes that are not TLS
  kTlsOldVersion,   // the server offers only versions below TLS 1.2
  kTlsNoSuite,      // no cipher suite or key in common
  kTlsTimedOut,     // the handshake did not end in time
  kTlsClosed,       // the server closed (or reset) the connection
  kTlsError,        // any other error: its code is in TlsResult.code
};

struct TlsResult {
  TlsFailure failure;
  int code;  // the engine's error code (kTlsError), else 0
};

// The reason of a failure, as the device's log says it ("server key not
// pinned", ... "TLS error N"), into out (at least 32 bytes).
void TlsFailureText(TlsResult r, char* out, size_t size);

struct TlsLink;

// Makes a TLS link over the connected socket fd, which it takes over: on
// failure fd is closed, and nullptr returned with the reason in *result.
// The handshake must end within handshake_sec seconds. Timeouts of the
// link's reads and writes start at none (TlsSetTimeouts).
TlsLink* TlsConnect(int fd, const TlsPins* pins, int handshake_sec, TlsResult* result);

// The link's receive and send time limits, in seconds (0: none), as a
// socket's SO_RCVTIMEO and SO_SNDTIMEO: a read that gets no byte for that
// long, or a write that moves none, fails.
void TlsSetTimeouts(TlsLink* t, int sec);

// Sends all len bytes at once (in records, flushed). Returns len, or -1 when
// the link failed or timed out (the link is then unusable).
ssize_t TlsWriteAll(TlsLink* t, const void* buf, size_t len);

// Receives what one record holds, up to len bytes. Returns the count, 0 when
// the server closed the link, -1 on an error or a time out.
ssize_t TlsRecv(TlsLink* t, void* buf, size_t len);

// Relays between the link and the plain socket cam until either side ends:
// camera bytes go to the server as they arrive, the server's to the camera.
// One thread, both directions: a wait on the camera (for its bytes, or for
// room to write to it) longer than cam_sec ends it, as does one on the
// server longer than cloud_sec. Closes nothing. Returns which side ended it.
enum TlsRelayEnd { kRelayCameraEnded, kRelayCloudEnded };
TlsRelayEnd TlsRelay(TlsLink* t, int cam, int cam_sec, int cloud_sec);

// Sends the close notice if the socket takes it at once, closes the socket
// once and frees the link; *t ends at nullptr. Returns close's result.
int TlsClose(TlsLink** t);

// Fills buf with len bytes of the kernel's randomness: getrandom, or
// /dev/urandom on kernels without it (before 3.17). Returns 0 or -1.
int SystemRandom(void* buf, size_t len);
