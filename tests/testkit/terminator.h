// A TLS terminator in front of plain servers, as a cloud's operator puts one
// in front of the balancer and the relay servers: Debian's haproxy in TCP
// mode, holding a key and certificate, with the TLS versions and suites a
// test gives it. Each route listens with TLS on 127.0.0.1 and passes the
// bytes inside, unchanged, to a plain server on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace kt {

// The terminator's TLS side.
struct TlsForm {
  std::string key;   // PEM private key file
  std::string cert;  // PEM certificate file for that key
  // Versions by haproxy's names: "TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3";
  // "" leaves the library's own bound.
  std::string min_version = "TLSv1.2";
  std::string max_version;
  // OpenSSL cipher list for TLS 1.2 and below ("" = the library's default);
  // "@SECLEVEL=0" in it allows what OpenSSL 3 refuses by default (TLS 1.0
  // and 1.1 need it).
  std::string ciphers;
};

// One listening port with TLS, passed to a plain server.
struct TlsRoute {
  int port = 0;     // 0: a free port (Terminator::Port tells which)
  int backend = 0;  // the plain server's port on 127.0.0.1
};

class Terminator {
 public:
  Terminator() = default;
  ~Terminator() { Stop(); }
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;

  // Starts haproxy with form on every route and waits until each port
  // accepts. False (with haproxy's own words on standard error) when it
  // cannot: haproxy missing, a form it refuses, a port taken.
  bool Start(const TlsForm& form, const std::vector<TlsRoute>& routes);
  // Ends haproxy by its pid and reaps it; the ports refuse from then on.
  void Stop();
  bool Running() const { return proc_.pid > 0 && !proc_.reaped; }
  int Port(size_t route) const { return routes_.at(route).port; }
  // Full TLS handshakes haproxy completed since it started (its
  // CumSslConns: a resumed session is not counted), from its statistics
  // socket; -1 when unreadable.
  long Handshakes();
  // What haproxy wrote (warnings, errors).
  std::string Log() { return proc_.output.Text(); }

 private:
  std::string Info(const std::string& field);

  Proc proc_;
  std::string dir_;
  int stats_port_ = 0;
  std::vector<TlsRoute> routes_;
};

// True when haproxy can be started here (tests skip with a line otherwise).
bool HaveHaproxy();

}  // namespace kt
