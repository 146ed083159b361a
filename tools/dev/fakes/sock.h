// Loopback socket helpers of the cloud's side (independent of the service).
#pragma once

#include <stddef.h>

#include <string>

namespace fakes {

// The monotonic clock in milliseconds.
long long MonoMs();

// Listening socket on 127.0.0.1 (or the address set below); *port 0 picks a
// free port and returns it.
int ListenLocal(int* port);
// A socket bound to the listen address and *port (0 = a free one) that does
// not listen. While it is open, connections to the port are refused, no
// other socket's bind(0) or outgoing connection is given the port, and
// ListenLocal may still listen on it: a server can go down and come back up
// on its port while other programs on the machine pick ports.
int ReserveLocal(int* port);
// The IPv4 address every later ListenLocal binds: the cloud simulator's
// --bind, set once before anything listens. Tests never change it. False when
// ipv4 is no dotted-quad address.
bool SetListenAddress(const std::string& ipv4);
// Connects to 127.0.0.1:port; -1 on failure.
int ConnectLocal(int port);
// Accepts within timeout_ms; -1 otherwise.
int AcceptWithin(int listen_fd, int timeout_ms);
// Receives until want bytes, EOF or timeout.
std::string RecvWithin(int fd, size_t want, int timeout_ms);
// One receive of at most max bytes, waiting up to timeout_ms for data to
// arrive; what it got (empty on timeout, EOF or error).
std::string RecvSomeWithin(int fd, size_t max, int timeout_ms);
// Sends everything; false on error.
bool SendEverything(int fd, const std::string& data);
// Both timeouts of fd (SO_RCVTIMEO, SO_SNDTIMEO) to ms milliseconds.
void SetTimeoutsMs(int fd, int ms);

}  // namespace fakes
