#include "testkit/fleet.h"

#include <stdio.h>
#include <string.h>

#include "testkit/testkit.h"

namespace kt {

long long ActiveOpens() {
  FILE* f = fopen("/proc/net/snmp", "r");
  if (f == nullptr) return -1;
  char names[2048], values[2048];
  long long out = -1;
  while (fgets(names, sizeof names, f) != nullptr && fgets(values, sizeof values, f) != nullptr) {
    if (strncmp(names, "Tcp:", 4) != 0) continue;
    // The header line names the columns; the next line has their values.
    char* ns = nullptr;
    char* vs = nullptr;
    char* n = strtok_r(names, " \n", &ns);
    char* v = strtok_r(values, " \n", &vs);
    while (n != nullptr && v != nullptr) {
      if (strcmp(n, "ActiveOpens") == 0) out = atoll(v);
      n = strtok_r(nullptr, " \n", &ns);
      v = strtok_r(nullptr, " \n", &vs);
    }
  }
  fclose(f);
  return out;
}

bool Fleet::StartCloud(int keepalive_ms) {
  if (!relay.Start() || !SetCamera(true)) return false;
  relay.SetKeepAlive(keepalive_ms);
  return StartBalancer(relay.port());
}

bool Fleet::SetCamera(bool up, fakes::CameraMode mode) {
  int port = camera.port();
  camera.Stop();
  if (!up) return true;
  fakes::CameraOptions o;
  o.mode = mode;
  o.keep_bytes = 256;
  return camera.Start(o, port);
}

std::string Fleet::Id(int device) {
  char id[32];
  snprintf(id, sizeof id, "fleet-dev-%04d", device);
  return id;
}

bool Fleet::Launch(int n, int c) {
  channels = c;
  std::string streams;
  for (int k = 1; k <= c; ++k)
    streams += (k > 1 ? "," : "") + std::string("rtsp://127.0.0.1:") +
               std::to_string(camera.port()) + "/ch" + std::to_string(k);
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                     "mount -t tmpfs fleet /tmp && exec \"$@\"", "fleet"};
    for (const std::string& w : KorvoCommand()) args.push_back(w);
    for (const char* a : {"-sleep=0", "-enable_http=0", "-enable_debug=0",
                                 "-config_dir=/tmp"})
      args.push_back(a);
    args.push_back("-mac_string=" + Id(i));
    args.push_back("-streams=" + streams);
    std::unique_ptr<Proc> p(new Proc(Spawn("/usr/bin/unshare", args)));
    if (p->pid < 0) return false;
    devices.push_back(std::move(p));
  }
  return true;
}

void Fleet::SetFault(fakes::Fault f) {
  fakes::ApplyFault(f, &relay, &balancer, kApiPort, "127.0.0.1");
}

int Fleet::Registered() const { return (int)relay.Channels().size(); }

long Fleet::CpuTicks() const {
  long sum = 0;
  for (const auto& p : devices) {
    Sample s = Measure(p->pid);
    if (s.cpu_ticks > 0) sum += s.cpu_ticks;
  }
  return sum;
}

int Fleet::LogLines() const {
  int sum = 0;
  for (const auto& p : devices) sum += p->output.Count("\n");
  return sum;
}

void Fleet::Stop() {
  for (auto& p : devices) Kill(*p);
  devices.clear();
}

}  // namespace kt
