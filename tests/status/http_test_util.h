// Talking to the local HTTP server over loopback sockets.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "testkit/testkit.h"

namespace st {

using kt::NowMs;

using kt::End;
using kt::Reply;

// Connects (retrying while the server comes up), sends request, optionally
// shuts down the sending side, and reads the whole reply.
inline Reply Exchange(int port, const std::string& request, bool shut_write = false,
                      int timeout_ms = 20000) {
  int fd = -1;
  long long end = NowMs() + timeout_ms;
  while ((fd = kt::ConnectLoopback(port)) < 0 && NowMs() < end) usleep(50 * 1000);
  if (fd < 0) return Reply{};
  if (!request.empty()) kt::SendAll(fd, request);
  if (shut_write) shutdown(fd, SHUT_WR);
  Reply r = kt::ReadUntilClose(fd, timeout_ms);
  close(fd);
  return r;
}

// The header of an answer, up to and including the empty line; "" when none.
inline std::string HeaderOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(0, at + 4);
}
inline std::string BodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

inline std::string JsonHeader(size_t len) {
  return "HTTP/1.1 200 OK\r\nServer: Golang\r\nCache-Control: no-cache\r\n"
         "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(len) + "\r\nConnection: Closed\r\n\r\n";
}
inline std::string HtmlHeader(size_t len) {
  return "HTTP/1.1 200 OK\r\nServer: Golang\r\nCache-Control: no-cache\r\n"
         "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(len) + "\r\nConnection: Closed\r\n\r\n";
}

}  // namespace st
