#include "testkit/terminator.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace kt {

namespace {

// Debian installs it in /usr/sbin, which a test's PATH may lack.
const char kHaproxy[] = "/usr/sbin/haproxy";

// "name value" for a bind line, or nothing when value is empty.
std::string Word(const std::string& name, const std::string& value) {
  return value.empty() ? "" : " " + name + " " + value;
}

}  // namespace

bool HaveHaproxy() { return access(kHaproxy, X_OK) == 0; }

bool Terminator::Start(const TlsForm& form, const std::vector<TlsRoute>& routes) {
  Stop();
  if (dir_.empty()) dir_ = MakeTempDir();
  // haproxy takes the certificate and its key in one file.
  std::string pem = ReadFile(form.cert) + ReadFile(form.key);
  if (!WriteFile(dir_ + "/server.pem", pem)) return false;
  routes_ = routes;
  for (TlsRoute& r : routes_)
    if (r.port == 0) r.port = FreePort();
  if (stats_port_ == 0) stats_port_ = FreePort();
  std::ostringstream cfg;
  // Timeouts as an operator's: a session lives as long as its peers keep it.
  cfg << "global\n"
         "  maxconn 1024\n"
         "  stats socket ipv4@127.0.0.1:" << stats_port_ << " level user\n"
         "defaults\n"
         "  mode tcp\n"
         "  timeout connect 5s\n"
         "  timeout client 1h\n"
         "  timeout server 1h\n"
         "  timeout client-fin 5s\n";
  for (size_t i = 0; i < routes_.size(); ++i) {
    cfg << "frontend tls" << i << "\n"
        << "  bind 127.0.0.1:" << routes_[i].port << " ssl crt " << dir_ << "/server.pem"
        << Word("ssl-min-ver", form.min_version) << Word("ssl-max-ver", form.max_version)
        << Word("ciphers", form.ciphers) << "\n"
        << "  default_backend plain" << i << "\n"
        << "backend plain" << i << "\n"
        << "  server s 127.0.0.1:" << routes_[i].backend << "\n";
  }
  if (!WriteFile(dir_ + "/haproxy.cfg", cfg.str())) return false;
  // -db: in the foreground, not a daemon; its pid is the one to end.
  proc_ = Spawn(kHaproxy, {"-db", "-f", dir_ + "/haproxy.cfg"});
  if (proc_.pid < 0) return false;
  bool up = WaitUntil(
      [&] {
        if (WaitExit(proc_, 0) != -1) return true;
        for (const TlsRoute& r : routes_) {
          int fd = ConnectLoopback(r.port);
          if (fd < 0) return false;
          close(fd);
        }
        return true;
      },
      10000);
  if (!up || WaitExit(proc_, 0) != -1) {
    fprintf(stderr, "haproxy did not start:\n%s\n", Log().c_str());
    Stop();
    return false;
  }
  return true;
}

void Terminator::Stop() {
  if (proc_.pid > 0 && !proc_.reaped) Kill(proc_);
}

std::string Terminator::Info(const std::string& field) {
  int fd = ConnectLoopback(stats_port_);
  if (fd < 0) return "";
  std::string text;
  if (SendAll(fd, "show info\n")) text = ReadUntilClose(fd, 3000).bytes;
  close(fd);
  std::string key = "\n" + field + ": ";
  size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return "";
  size_t from = at + key.size() - 1;
  return text.substr(from, text.find('\n', from) - from);
}

long Terminator::Handshakes() {
  std::string v = Info("CumSslConns");
  return v.empty() ? -1 : atol(v.c_str());
}

}  // namespace kt
