// The local HTTP server on http_port: the status document for
// "GET /status/json", the add-camera page for any other request.
#pragma once

#include "status/http_job.h"

// The local HTTP server on the calling thread; never returns. Up to 64
// connections are served at once: each is answered as soon as its request is
// in (a silent one after 3 s, as an empty request), and its answer goes out
// as its connection takes it, the rest kept meanwhile (at most three answers'
// worth in all, an answer shared by every connection it goes out to). A
// reader that takes nothing for 3 s is dropped. The listener is always
// polled: with every place taken, a new connection takes the place of the
// one that has made least progress for longest, never one whose request may
// still be on its way. The answers come from job, which outlives the server.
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
