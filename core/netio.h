// Descriptor helpers shared by every sender and every socket user.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Writes all len bytes, finishing partial writes and retrying on EINTR.
// Sockets are written with MSG_NOSIGNAL so a vanished peer is an error, never
// a signal. Returns len, or -1 when a write fails (errno set) or writes nothing.
ssize_t WriteAll(int fd, const void* buf, size_t len);

// WriteAll with one deadline for the whole write (MonotonicMs() time; -1 for
// none): the bytes go out as the peer takes them, and when the deadline
// passes first the write fails with ETIMEDOUT, whatever part went out.
ssize_t WriteAllBy(int fd, const void* buf, size_t len, long long deadline_ms);

// Milliseconds of the monotonic clock.
long long MonotonicMs();

// Sets SO_RCVTIMEO (which = 0) or SO_SNDTIMEO (which = 1) to sec seconds.
// Returns 0 or -1.
int SetRecvTimeout(int fd, int sec);
int SetSendTimeout(int fd, int sec);

// Both timeouts of fd to sec seconds, the receive timeout first; the send
// timeout is not tried after that fails. Returns 0, or which one failed.
enum { kRecvTimeoutFailed = 1, kSendTimeoutFailed = 2 };
int SetTimeouts(int fd, int sec);

// Connects fd to the IPv4 dotted-quad address text and the low 16 bits of
// port; no name lookup. Returns 0, or -1 (an unreadable address text fails
// like a refused connection, without trying).
int ConnectIpv4(int fd, const char* address, int port);

// A connected TCP socket to the IPv4 dotted-quad address text and the low 16
// bits of port, or -1. Opened close-on-exec; no name lookup, no timeout of its
// own. Writes "socket Err" when no socket can be made and "connect success"
// after each connection; a refused or failed connect is silent.
int SocketClient(const char* address, int port);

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
