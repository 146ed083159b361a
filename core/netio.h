// Descriptor helpers shared by every sender and every socket user.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Writes all len bytes, finishing partial writes and retrying on EINTR.
// Sockets are written with MSG_NOSIGNAL so a vanished peer is an error, never
// a signal. Returns len, or -1 when a write fails (errno set) or writes nothing.
ssize_t WriteAll(int fd, const void* buf, size_t len);

// Milliseconds of the monotonic clock.
long long MonotonicMs();

// The socket's receive (SO_RCVTIMEO) or send (SO_SNDTIMEO) timeout, in whole
// seconds (0: none). Returns 0 or -1.
int SetRecvTimeout(int fd, int sec);
int SetSendTimeout(int fd, int sec);

// Both timeouts of fd to sec seconds, the receive timeout first; the send
// timeout is not tried after that fails. Returns 0, or which one failed.
enum { kRecvTimeoutFailed = 1, kSendTimeoutFailed = 2 };
int SetTimeouts(int fd, int sec);

// The one way the service opens a connection outward (balancer, relay
// server, camera): it alone decides the address family, opens the socket
// close-on-exec and sets the timeouts asked for before connecting.
struct Outbound {
  int fd;           // the socket; -1 when none could be made
  bool connected;   // false: fd (when >= 0) is still open, for the caller to close
  int timeouts;     // 0, or kRecvTimeoutFailed | kSendTimeoutFailed: those not set
};

// Opens a TCP socket to address, an IPv4 dotted quad (no name lookup), and
// the low 16 bits of port. With timeout_sec above 0 both timeouts are set to
// it first (each tried; one that fails is reported, the connect still tried).
// An unreadable address text fails like a refused connection, without trying.
// Logs nothing: what a failure means is the caller's to say.
Outbound ConnectOut(const char* address, int port, int timeout_sec);

// True when ConnectOut can read address (an IPv4 dotted quad).
bool IsAddress(const char* address);

// Receive that retries on EINTR; otherwise as recv(2).
ssize_t RecvSome(int fd, void* buf, size_t len);

// Closes *fd once and sets it to -1. Returns close's result (0 when already -1).
int CloseFd(int* fd);

// Pauses ms milliseconds (sec whole seconds), resuming after signals; nothing
// for 0 or less.
void SleepMs(long long ms);
void SleepSeconds(int sec);

// How long one second of a retry pause lasts. Every retry loop names its
// pauses in seconds and takes its pace from the caller: the service always
// passes kRealPace, so a second is a second. A test of what a loop does
// across its retries may pass a shorter second; the real lengths are measured
// once, at the real pace.
struct Pace {
  long long second_ms;
};
extern const Pace kRealPace;  // 1000 ms

// Pauses sec seconds at pace.
void Pause(Pace pace, int sec);
