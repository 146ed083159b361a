// The local HTTP server on http_port: the status document for
// "GET /status/json", the add-camera page for any other request.
#pragma once

#include "status/http_job.h"

// The local HTTP server on the calling thread; never returns. Up to 64
// accepted connections wait for their request at once, and each whose
// request is in is answered, oldest first; each has 3 s to send it (a silent
// one is then answered as an empty request). With all 64 places taken, a new
// connection drops the oldest silent one, whatever its age. Up to 16 answers
// go out at once, each as its connection takes it, and each within 3 s, else
// its connection is dropped; with all 16 going out, an answer that fits its
// connection's send buffer still goes out at once, a larger one waits for one
// of them to end. The answers come from job, which outlives the server.
void RunHttpServer(const HttpServerJob* job);

// Opens the listening socket on the wildcard address and port; each failing
// step is logged and the next one still taken, except that a socket that
// could not be bound is not put to listen (it would listen on a random port).
// Returns the socket, or -1 when none could be created.
int OpenHttpListener(int port);

// What a request is answered with: the status answer when its text holds
// "GET /status/json" anywhere (case-sensitive), else the page, or nothing at
// all when http_disable_add equals 1.
enum HttpAnswer { kHttpStatus, kHttpPage, kHttpNothing };
HttpAnswer DecideHttpAnswer(const char* request, int http_disable_add);

// The server's loop on listen_fd, a listening socket (RunHttpServer's, made
// by OpenHttpListener; the fuzzer's, on 127.0.0.1), as described above; never
// returns.
void ServeHttp(int listen_fd, const HttpServerJob* job);
