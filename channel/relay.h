// The stream relay: after the cloud's start command, bytes pass unchanged
// between the cloud connection and a new connection to the camera, one thread
// per direction, until either side stops.
#pragma once

#include "core/cloud_conn.h"

// One direction's sockets. Both values live in CloudStart until both
// directions have ended; a direction uses them but never closes them.
struct RelayPair {
  int* src;
  int* dst;
};

// Runs one relay. sock (the cloud connection) is handed over for good: it is
// closed when CloudStart returns, whatever the result. Over TLS (a build with
// pins) one thread moves both directions (the link's engine is never shared
// between threads), with the same time limits. hello (1 to 256 bytes)
// is sent to the camera at host:port as its first request. Returns 1 when the
// first request cannot be written or the cloud-to-camera thread cannot be
// started, else 0 (relay ran, camera unreachable, or a timeout not accepted).
int CloudStart(CloudConn sock, const char* hello, int len, const char* host, int port);

// Cloud-to-camera direction, as a thread body; arg is a RelayPair*.
void* CloudLoopCamera(void* arg);

// Camera-to-cloud direction, on the calling thread.
void CloudLoopServer(RelayPair* pair);
