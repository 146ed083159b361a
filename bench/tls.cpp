// The cloud link through TLS, measured on the device's side: korvo's TLS
// build (its pin compiled in) against the pair an integrator can build today,
// plain korvo behind a stunnel client, both talking to the same terminator
// (haproxy) in front of the same plain cloud, interleaved in one run.
// Prints a Markdown report: throughput and CPU per GiB (the device's
// processes: korvo, or korvo and stunnel), the ratios round by round,
// resident memory with the channels registered and while they relay, and a
// relay restart behind the terminator (time until every channel is back,
// handshakes the terminator served). bench/tls.sh builds and runs it.
//
//   korvo_tls_bench --korvo PLAIN --korvo-tls TLS --pem CLOUD.pem [--launcher WORD]...
//                   [--label TEXT] [--bytes N] [--relays N] [--rounds N]
//                   [--restarts N] [--down-ms N]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "procstat.h"
#include "pump.h"
#include "relays.h"

using namespace bench;

namespace {

struct Config {
  std::string korvo, korvo_tls, pem, label = "native";
  std::vector<std::string> launcher;
  uint64_t bytes = 256ull << 20;
  int relays = 16, rounds = 3, restarts = 3, down_ms = 5000;
};

bool ParseArgs(int argc, char** argv, Config* c) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--korvo") c->korvo = v;
    else if (k == "--korvo-tls") c->korvo_tls = v;
    else if (k == "--pem") c->pem = v;
    else if (k == "--label") c->label = v;
    else if (k == "--launcher") c->launcher.push_back(v);
    else if (k == "--bytes") c->bytes = strtoull(v.c_str(), nullptr, 0);
    else if (k == "--relays") c->relays = atoi(v.c_str());
    else if (k == "--rounds") c->rounds = atoi(v.c_str());
    else if (k == "--restarts") c->restarts = atoi(v.c_str());
    else if (k == "--down-ms") c->down_ms = atoi(v.c_str());
    else return false;
  }
  return !c->korvo.empty() && !c->korvo_tls.empty() && !c->pem.empty();
}

const char* const kKinds[] = {"korvo-tls", "korvo+stunnel"};

std::unique_ptr<KorvoRelay> Make(const Config& c, const std::string& kind, int streams) {
  KorvoConfig kc;
  kc.binary = kind == "korvo-tls" ? c.korvo_tls : c.korvo;
  kc.work_dir = TempDir();
  kc.streams = streams;
  kc.launcher = c.launcher;
  kc.tls_pem = c.pem;
  kc.stunnel = kind != "korvo-tls";
  return std::unique_ptr<KorvoRelay>(new KorvoRelay(kc));
}

double Cpu(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += CpuSeconds(p);
  return sum;
}

long Rss(const std::vector<pid_t>& pids) {
  long sum = 0;
  for (pid_t p : pids) {
    ProcMem m;
    if (ReadMem(p, &m)) sum += m.rss_kib;
  }
  return sum;
}

struct Sample {
  double mbs = -1, cpu_per_gib = -1;
  long peak_rss = 0;
};

// k relays at once, bytes_each in direction d; the device's CPU and peak memory.
Sample Transfer(KorvoRelay* r, int k, uint64_t bytes_each, Dir d, std::string* err) {
  Sample s;
  std::vector<Link> links;
  if (!r->Open(k, &links, err)) {
    r->Close(&links);
    return s;
  }
  std::vector<pid_t> pids = r->Pids();
  long peak = 0;
  double cpu0 = Cpu(pids);
  PumpResult pr = Pump(links, bytes_each, d, [&](const std::atomic<bool>* stop) {
    while (!*stop) {
      peak = std::max(peak, Rss(pids));
      SleepMs(20);
    }
  });
  double cpu1 = Cpu(pids);
  r->Close(&links);
  if (!pr.ok || pr.seconds <= 0) {
    *err = "transfer incomplete";
    return s;
  }
  s.mbs = pr.bytes / pr.seconds / 1e6;
  s.cpu_per_gib = (cpu1 - cpu0) / (pr.bytes / double(1ull << 30));
  s.peak_rss = peak;
  return s;
}

typedef std::map<std::string, std::vector<double>> Figures;

std::string Fmt(const Figures& f, const std::string& key, const char* form) {
  auto it = f.find(key);
  if (it == f.end() || it->second.empty()) return "-";
  char buf[64];
  snprintf(buf, sizeof buf, form, Median(it->second));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Config c;
  if (!ParseArgs(argc, argv, &c)) {
    fprintf(stderr, "usage: korvo_tls_bench --korvo PLAIN --korvo-tls TLS --pem CLOUD.pem "
                    "[--launcher WORD]... [--label TEXT] [--bytes N] [--relays N] "
                    "[--rounds N] [--restarts N] [--down-ms N]\n");
    return 2;
  }
  Figures f;
  std::vector<std::string> notes;
  const std::string dirs[] = {"up", "down"};
  for (int round = 0; round < c.rounds; round++) {
    fprintf(stderr, "%s: round %d of %d\n", c.label.c_str(), round + 1, c.rounds);
    std::map<std::string, double> here;
    for (const char* kind : kKinds) {
      std::unique_ptr<KorvoRelay> r = Make(c, kind, c.relays);
      std::string err;
      if (!r->Begin(&err)) {
        notes.push_back(std::string(kind) + ": " + err);
        r->End();
        continue;
      }
      if (round == 0) {
        SleepMs(2500);  // past the start-up pause and the first status save
        f[std::string("rss-idle/") + kind].push_back(Rss(r->Pids()));
      }
      for (int k : {1, c.relays})
        for (Dir d : {Dir::kUp, Dir::kDown}) {
          std::string key = std::string(kind) + "/" + std::to_string(k) + "/" +
                            dirs[d == Dir::kUp ? 0 : 1];
          Sample s = Transfer(r.get(), k, k == 1 ? c.bytes : c.bytes / k, d, &err);
          if (s.mbs < 0) {
            notes.push_back(key + ": " + err);
            continue;
          }
          f["tput/" + key].push_back(s.mbs);
          f["cpu/" + key].push_back(s.cpu_per_gib);
          here["tput/" + key] = s.mbs;
          here["cpu/" + key] = s.cpu_per_gib;
          if (k > 1) f[std::string("rss-busy/") + kind].push_back(s.peak_rss);
        }
      r->End();
    }
    for (const char* what : {"tput", "cpu"})
      for (int k : {1, c.relays})
        for (const std::string& d : dirs) {
          std::string tail = "/" + std::to_string(k) + "/" + d;
          auto a = here.find(std::string(what) + "/korvo-tls" + tail);
          auto b = here.find(std::string(what) + "/korvo+stunnel" + tail);
          if (a != here.end() && b != here.end() && b->second > 0)
            f[std::string("ratio/") + what + tail].push_back(a->second / b->second);
        }
  }
  for (const char* kind : kKinds) {
    if (c.restarts <= 0) break;
    fprintf(stderr, "%s: relay restarts, %s\n", c.label.c_str(), kind);
    std::unique_ptr<KorvoRelay> r = Make(c, kind, c.relays);
    std::string err;
    if (!r->Begin(&err)) {
      notes.push_back(std::string(kind) + " restart: " + err);
      r->End();
      continue;
    }
    for (int i = 0; i < c.restarts; i++) {
      SleepMs(1000);
      long hs = -1, sessions = -1;
      double took = r->RestartRelay(c.down_ms, &hs, &sessions);
      if (took < 0) {
        notes.push_back(std::string(kind) + ": not every channel came back after a restart");
        break;
      }
      f[std::string("back/") + kind].push_back(took);
      f[std::string("handshakes/") + kind].push_back(hs);
      f[std::string("sessions/") + kind].push_back(sessions);
    }
    r->End();
  }

  printf("#### %s\n\n", c.label.c_str());
  printf("%llu MiB per direction through 1 relay, the same over %d relays together, "
         "%d rounds; medians. CPU: the device's processes (korvo-tls; korvo and stunnel).\n\n",
         (unsigned long long)(c.bytes >> 20), c.relays, c.rounds);
  printf("| relays, direction | korvo-tls MB/s | korvo+stunnel MB/s | ratio | korvo-tls CPU s/GiB "
         "| korvo+stunnel CPU s/GiB | ratio |\n|---|---|---|---|---|---|---|\n");
  for (int k : {1, c.relays})
    for (const std::string& d : dirs) {
      std::string tail = "/" + std::to_string(k) + "/" + d;
      printf("| %d, %s | %s | %s | %s | %s | %s | %s |\n", k,
             d == "up" ? "camera to cloud" : "cloud to camera",
             Fmt(f, "tput/korvo-tls" + tail, "%.0f").c_str(),
             Fmt(f, "tput/korvo+stunnel" + tail, "%.0f").c_str(),
             Fmt(f, "ratio/tput" + tail, "%.2fx").c_str(),
             Fmt(f, "cpu/korvo-tls" + tail, "%.2f").c_str(),
             Fmt(f, "cpu/korvo+stunnel" + tail, "%.2f").c_str(),
             Fmt(f, "ratio/cpu" + tail, "%.2fx").c_str());
    }
  printf("\n| %d channels | korvo-tls | korvo+stunnel |\n|---|---|---|\n", c.relays);
  printf("| resident, registered and idle (KiB) | %s | %s |\n",
         Fmt(f, "rss-idle/korvo-tls", "%.0f").c_str(),
         Fmt(f, "rss-idle/korvo+stunnel", "%.0f").c_str());
  printf("| resident, peak while all relay (KiB) | %s | %s |\n",
         Fmt(f, "rss-busy/korvo-tls", "%.0f").c_str(),
         Fmt(f, "rss-busy/korvo+stunnel", "%.0f").c_str());
  printf("| relay restart (%.0f s down): every channel back after (s) | %s | %s |\n",
         c.down_ms / 1e3, Fmt(f, "back/korvo-tls", "%.2f").c_str(),
         Fmt(f, "back/korvo+stunnel", "%.2f").c_str());
  printf("| at the terminator, stop to all back: TLS connections | %s | %s |\n",
         Fmt(f, "sessions/korvo-tls", "%.0f").c_str(),
         Fmt(f, "sessions/korvo+stunnel", "%.0f").c_str());
  printf("| of them full handshakes (the rest resumed) | %s | %s |\n",
         Fmt(f, "handshakes/korvo-tls", "%.0f").c_str(),
         Fmt(f, "handshakes/korvo+stunnel", "%.0f").c_str());
  for (const std::string& n : notes) printf("\nnote: %s\n", n.c_str());
  printf("\n");
  return 0;
}
