// korvo-cloudsim: a whole cloud on one machine, for trying korvo out and for
// end-to-end tests. See the usage text below and docs/cloudsim.md.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cloudsim/cloud.h"
#include "fakes/sock.h"

namespace {

const char kUsage[] =
    "usage: korvo-cloudsim [options]\n"
    "Serves a cloud for korvo, on 127.0.0.1 unless --bind says otherwise:\n"
    "  --balancer-port=N  balancer (GET /balancer/uuid, /balancer/server/<id>)  [8111]\n"
    "  --relay-port=N     relay server the balancer names; channels register here [5511]\n"
    "  --web-port=N       page /, /channels.json, /added.json, add-camera POST /addcamera.php [8090]\n"
    "  --viewer-port=N    viewer base port: channel n watched on base+n-1 (the next free\n"
    "                     port when that one is taken); 0: free ports [9554]\n"
    "  --keepalive=S      seconds between keep-alive packets (1..100)  [15]\n"
    "  --viewer-wait=S    how long a viewer waits for its channel to register [15]\n"
    "  --bind=A           IPv4 address to listen on (0.0.0.0: all)  [127.0.0.1]\n"
    "  --relay-host=A     address the balancer names and viewers use [the --bind address]\n"
    "  --relay-named-port=N  relay port the balancer names: a TLS terminator's in front\n"
    "                     of the relay port  [the relay port]\n"
    "  --fault=F          start sick: F is one of FAULTS  [none]\n"
    "                     refuse: the relay port refuses; accept-close: accepted and closed\n"
    "                     at once; read-close: REGISTER read, then closed; blackhole:\n"
    "                     accepted, never read or answered; bad-hello: REGISTER answered\n"
    "                     with a bad message; balancer-down: the balancer port refuses\n"
    "A line on standard input with a fault name (or \"fault NAME\") switches to it at\n"
    "once; \"none\" makes the cloud healthy again. Relay faults drop every connection.\n"
    "Any port may be 0 (a free port; the ports taken are printed).\n"
    "Watch channel k with the camera's own path on its viewer port, for example\n"
    "  ffplay -rtsp_transport tcp rtsp://127.0.0.1:9554/live\n";

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Reads "--name=value" into *v; false when arg is another option.
bool IntOption(const char* arg, const char* name, int* v, bool* bad) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  char* end = nullptr;
  long x = strtol(arg + n + 1, &end, 10);
  if (end == arg + n + 1 || *end != '\0' || x < 0 || x > 65535) *bad = true;
  *v = (int)x;
  return true;
}

// Reads "--name=value" into *v; false when arg is another option.
bool TextOption(const char* arg, const char* name, std::string* v) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *v = arg + n + 1;
  return true;
}

bool ParseArgs(int argc, char** argv, cloudsim::SimOptions* o, std::string* bind) {
  std::string relay_host, fault = "none";
  for (int i = 1; i < argc; ++i) {
    bool bad = false;
    const char* a = argv[i];
    if (!(TextOption(a, "--bind", bind) || TextOption(a, "--relay-host", &relay_host) ||
          TextOption(a, "--fault", &fault) ||
          IntOption(a, "--balancer-port", &o->balancer_port, &bad) ||
          IntOption(a, "--relay-port", &o->relay_port, &bad) ||
          IntOption(a, "--relay-named-port", &o->relay_named_port, &bad) ||
          IntOption(a, "--web-port", &o->web_port, &bad) ||
          IntOption(a, "--viewer-port", &o->viewer_port, &bad) ||
          IntOption(a, "--keepalive", &o->keepalive_s, &bad) ||
          IntOption(a, "--viewer-wait", &o->viewer_wait_s, &bad)) || bad) {
      fprintf(stderr, "korvo-cloudsim: bad argument '%s'\n%s", a, kUsage);
      return false;
    }
  }
  if (!fakes::ParseFault(fault, &o->fault)) {
    fprintf(stderr, "korvo-cloudsim: --fault is one of %s, not '%s'\n",
            fakes::FaultNames().c_str(), fault.c_str());
    return false;
  }
  if (!fakes::SetListenAddress(*bind)) {
    fprintf(stderr, "korvo-cloudsim: --bind needs an IPv4 address, not '%s'\n", bind->c_str());
    return false;
  }
  if (relay_host.empty() && *bind == "0.0.0.0") {
    fprintf(stderr, "korvo-cloudsim: with --bind=0.0.0.0, give --relay-host=<the address "
                    "devices reach this machine at>\n");
    return false;
  }
  o->relay_host = relay_host.empty() ? *bind : relay_host;
  if (o->keepalive_s < 1 || o->keepalive_s > 100) {
    fprintf(stderr, "korvo-cloudsim: --keepalive must be 1..100 (the device drops a "
                    "connection that is silent for 120 s)\n");
    return false;
  }
  return true;
}

}  // namespace

// Switches the cloud's fault at each line of standard input that names one.
void ReadFaultLines(cloudsim::Cloud* cloud) {
  char line[256];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    std::string w = line;
    while (!w.empty() && (w.back() == '\n' || w.back() == '\r' || w.back() == ' ')) w.pop_back();
    if (w.compare(0, 6, "fault ") == 0) w = w.substr(6);
    fakes::Fault f;
    if (fakes::ParseFault(w, &f))
      cloud->SetFault(f);
    else if (!w.empty())
      fprintf(stderr, "korvo-cloudsim: not a fault: '%s' (%s)\n", w.c_str(),
              fakes::FaultNames().c_str());
  }
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      std::string usage = kUsage;
      usage.replace(usage.find("FAULTS"), 6, fakes::FaultNames());
      fputs(usage.c_str(), stdout);
      return 0;
    }
  }
  cloudsim::SimOptions opt;
  std::string bind = "127.0.0.1";
  if (!ParseArgs(argc, argv, &opt, &bind)) return 2;
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  cloudsim::Cloud cloud(opt);
  if (!cloud.Start()) return 1;
  const char* h = opt.relay_host.c_str();
  if (opt.relay_named_port != 0)
    printf("cloudsim: the balancer names relay %s:%d (a terminator in front of the relay)\n",
           opt.relay_host.c_str(), opt.relay_named_port);
  printf("cloudsim: balancer http://%s:%d  relay %s:%d  page http://%s:%d/"
         "  table http://%s:%d/channels.json  viewers from port %d  keep-alive %d s\n",
         h, cloud.balancer_port(), h, cloud.relay_port(), h, cloud.web_port(), h,
         cloud.web_port(), opt.viewer_port, opt.keepalive_s);
  printf("cloudsim: ready\n");
  fflush(stdout);
  std::thread(ReadFaultLines, &cloud).detach();
  while (!g_stop) pause();
  cloud.state().Event("stopping");
  cloud.Stop();
  return 0;
}
