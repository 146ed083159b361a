// korvo's relay measured beside direct loopback, socat and haproxy, in one
// interleaved run. Usage: korvo_bench --korvo PATH --out DIR [options]; see
// bench/run.sh, which builds everything and passes the settings.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "procstat.h"
#include "pump.h"
#include "relays.h"
#include "results.h"

using namespace bench;

namespace {

struct Config {
  std::string korvo, out, notes, command;
  std::string korvo_dynamic;  // the dynamically linked build, for its footprint beside
  uint64_t bytes = 1ull << 30;        // one relay, each direction
  uint64_t multi_bytes = 1ull << 30;  // all relays together, each direction
  int multi = 16;
  int rounds = 5;
  int rtt_count = 2000;
  int start_samples = 20;
  int foot_runs = 3;
  int startup_runs = 5;
  int inspect = 0;  // > 0: start korvo with this many channels, print its memory map, stop
  std::vector<std::string> kinds = {"direct", "socat", "haproxy", "korvo"};
  std::vector<std::string> sizes;  // label=path
  std::vector<std::string> korvo_args;  // more options for the service
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

bool ParseArgs(int argc, char** argv, Config* c) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--korvo") c->korvo = v;
    else if (k == "--korvo-dynamic") c->korvo_dynamic = v;
    else if (k == "--out") c->out = v;
    else if (k == "--notes") c->notes = v;
    else if (k == "--command") c->command = v;
    else if (k == "--bytes") c->bytes = strtoull(v.c_str(), nullptr, 0);
    else if (k == "--multi-bytes") c->multi_bytes = strtoull(v.c_str(), nullptr, 0);
    else if (k == "--relays") c->multi = atoi(v.c_str());
    else if (k == "--rounds") c->rounds = atoi(v.c_str());
    else if (k == "--rtt") c->rtt_count = atoi(v.c_str());
    else if (k == "--foot-runs") c->foot_runs = atoi(v.c_str());
    else if (k == "--kinds") c->kinds = Split(v, ',');
    else if (k == "--size") c->sizes.push_back(v);
    else if (k == "--korvo-arg") c->korvo_args.push_back(v);
    else if (k == "--inspect") c->inspect = atoi(v.c_str());
    else {
      fprintf(stderr, "unknown option %s\n", k.c_str());
      return false;
    }
  }
  return !c->korvo.empty() && !c->out.empty();
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Machine() {
  std::string cpu = "unknown CPU", info = ReadText("/proc/cpuinfo");
  size_t at = info.find("model name");
  if (at != std::string::npos) {
    size_t colon = info.find(':', at), nl = info.find('\n', at);
    cpu = info.substr(colon + 2, nl - colon - 2);
  }
  std::string mem = ReadText("/proc/meminfo");
  long mem_kib = atol(mem.c_str() + mem.find(':') + 1);
  struct utsname u;
  uname(&u);
  char buf[512];
  snprintf(buf, sizeof buf, "%s, %ld CPUs online, %.1f GiB RAM, Linux %s %s, load average %s",
           cpu.c_str(), sysconf(_SC_NPROCESSORS_ONLN), mem_kib / 1048576.0, u.release,
           u.machine, Split(ReadText("/proc/loadavg"), ' ')[0].c_str());
  return buf;
}

std::unique_ptr<Relay> Make(const std::string& kind, const Config& c, const std::string& dir,
                            int streams) {
  if (kind == "direct") return MakeDirect();
  if (kind == "socat") return MakeSocat(dir);
  if (kind == "haproxy") return MakeHaproxy(dir);
  KorvoConfig kc;
  kc.binary = c.korvo;
  kc.work_dir = dir;
  kc.streams = streams;
  return std::unique_ptr<Relay>(new KorvoRelay(kc));
}

double CpuOf(const std::vector<pid_t>& pids, bool with_system = true) {
  double sum = 0;
  for (pid_t p : pids) {
    double s = CpuParts(p, with_system);
    if (s < 0) return -1;
    sum += s;
  }
  return sum;
}

ProcMem MemOf(const std::vector<pid_t>& pids) {
  ProcMem sum;
  for (pid_t p : pids) {
    ProcMem m;
    if (!ReadMem(p, &m)) continue;
    sum.rss_kib += m.rss_kib;
    sum.vsz_kib += m.vsz_kib;
    sum.threads += m.threads;
  }
  return sum;
}

std::string DirName(Dir d) { return d == Dir::kUp ? "up" : "down"; }

// One throughput sample: k relays, one direction. Records MB/s and CPU-s/GiB
// into this round's figures; samples the relay's memory while data flows.
void Transfer(Relay* relay, int k, uint64_t bytes_each, Dir dir, Results* res,
              std::map<std::string, double>* round) {
  std::string key = relay->Name() + "/" + std::to_string(k) + "/" + DirName(dir);
  std::vector<Link> links;
  std::string err;
  if (!relay->Open(k, &links, &err)) {
    res->notes.push_back(key + ": " + err);
    relay->Close(&links);
    return;
  }
  std::vector<pid_t> pids = relay->Pids();
  ProcMem peak;
  auto sampler = [&](const std::atomic<bool>* stop) {
    while (!*stop) {
      ProcMem m = MemOf(pids);
      if (m.rss_kib > peak.rss_kib) peak = m;
      SleepMs(20);
    }
  };
  double cpu0 = CpuOf(pids), usr0 = CpuOf(pids, false);
  std::function<void(const std::atomic<bool>*)> during;
  if (!pids.empty()) during = sampler;
  PumpResult pr = Pump(links, bytes_each, dir, during);
  double cpu1 = CpuOf(pids), usr1 = CpuOf(pids, false);
  relay->Close(&links);
  if (!pr.ok || pr.seconds <= 0) {
    res->notes.push_back(key + ": transfer incomplete (" + std::to_string(pr.bytes) + " bytes)");
    return;
  }
  double mbs = (double)pr.bytes / pr.seconds / 1e6;
  res->Add("tput/" + key, mbs);
  (*round)["tput/" + key] = mbs;
  if (!pids.empty() && cpu0 >= 0 && cpu1 >= 0) {
    double per_gib = (cpu1 - cpu0) / ((double)pr.bytes / (1ull << 30));
    res->Add("cpu/" + key, per_gib);
    res->Add("cpuusr/" + key, (usr1 - usr0) / ((double)pr.bytes / (1ull << 30)));
    (*round)["cpu/" + key] = per_gib;
  }
  if (k > 1 && peak.rss_kib > 0) {
    res->Add("rss/" + relay->Name() + "/busy", peak.rss_kib);
    res->Add("vsz/" + relay->Name() + "/busy", peak.vsz_kib);
    res->Add("thr/" + relay->Name() + "/busy", peak.threads);
  }
}

void Latencies(Relay* relay, const Config& c, Results* res) {
  std::vector<Link> links;
  std::string err;
  if (relay->Open(1, &links, &err)) {
    std::vector<double> rtt = RoundTrips(links[0], c.rtt_count, 64, 200);
    if (rtt.empty()) res->notes.push_back(relay->Name() + ": round trips failed");
    else {
      res->Add("rtt50/" + relay->Name(), Percentile(rtt, 0.5));
      res->Add("rtt99/" + relay->Name(), Percentile(rtt, 0.99));
    }
  } else {
    res->notes.push_back(relay->Name() + " rtt: " + err);
  }
  relay->Close(&links);
  for (int i = 0; i < c.start_samples; i++) {
    double ms = relay->StartLatency();
    if (ms >= 0) res->Add("start/" + relay->Name(), ms);
  }
}

void IdleFootprint(Relay* relay, Results* res) {
  // socat's process exists only with a relay; haproxy idles on its own.
  std::vector<Link> links;
  std::string err;
  if (relay->Name() == "socat" && !relay->Open(1, &links, &err)) return;
  SleepMs(200);
  ProcMem m = MemOf(relay->Pids());
  relay->Close(&links);
  if (m.rss_kib <= 0) return;
  res->Add("rss/" + relay->Name() + "/idle", m.rss_kib);
  res->Add("vsz/" + relay->Name() + "/idle", m.vsz_kib);
  res->Add("thr/" + relay->Name() + "/idle", m.threads);
}

void Round(const Config& c, const std::string& dir, Results* res) {
  std::map<std::string, double> round;
  for (const std::string& kind : c.kinds) {
    std::unique_ptr<Relay> relay = Make(kind, c, dir, c.multi);
    std::string err;
    double t0 = NowSec();
    if (!relay->Begin(&err)) {
      res->notes.push_back(kind + ": " + err);
      relay->End();
      continue;
    }
    if (kind == "haproxy") IdleFootprint(relay.get(), res);
    for (Dir d : {Dir::kUp, Dir::kDown}) Transfer(relay.get(), 1, c.bytes, d, res, &round);
    for (Dir d : {Dir::kUp, Dir::kDown})
      Transfer(relay.get(), c.multi, c.multi_bytes / (uint64_t)c.multi, d, res, &round);
    Latencies(relay.get(), c, res);
    if (kind == "socat") IdleFootprint(relay.get(), res);
    relay->End();
    fprintf(stderr, "  %-8s %.1f s\n", kind.c_str(), NowSec() - t0);
  }
  // Ratios pair by pair within this round.
  for (const char* other : {"direct", "socat", "haproxy"})
    for (const char* what : {"tput", "cpu"})
      for (const std::string& k : {std::string("1"), std::to_string(c.multi)})
        for (const char* d : {"up", "down"}) {
          std::string tail = "/" + k + "/" + d, w = what;
          auto a = round.find(w + "/korvo" + tail), b = round.find(w + "/" + other + tail);
          if (a != round.end() && b != round.end() && b->second > 0)
            res->Add("ratio/" + w + "/" + other + tail, a->second / b->second);
        }
}

// Idle footprint of one build with n channels registered, over runs starts.
void IdleKorvo(const std::string& binary, const std::string& label, int n, int runs,
               bool startup, const std::string& dir, Results* res) {
  for (int run = 0; run < runs; run++) {
    KorvoConfig kc;
    kc.binary = binary;
    kc.work_dir = dir;
    kc.streams = n;
    KorvoRelay k(kc);
    std::string err;
    if (!k.Begin(&err)) {
      res->notes.push_back(label + " footprint, " + std::to_string(n) + " channels: " + err);
      return;
    }
    if (startup) res->Add("startup/" + label, k.StartupMs());
    SleepMs(2500);  // past the start-up pause and the status thread's first save
    std::vector<double> rss, vsz, thr;
    for (int i = 0; i < 5; i++) {
      ProcMem m;
      if (ReadMem(k.Pid(), &m)) {
        rss.push_back(m.rss_kib);
        vsz.push_back(m.vsz_kib);
        thr.push_back(m.threads);
      }
      SleepMs(100);
    }
    k.End();
    std::string tail = "/" + label + "/idle" + std::to_string(n);
    res->Add("rss" + tail, Median(rss));
    res->Add("vsz" + tail, Median(vsz));
    res->Add("thr" + tail, Median(thr));
  }
}

void Footprint(const Config& c, const std::string& dir, Results* res) {
  for (int n : {2, c.multi, 64})
    IdleKorvo(c.korvo, "korvo", n, n == 2 ? std::max(c.foot_runs, c.startup_runs) : c.foot_runs,
              n == 2, dir, res);
  if (!c.korvo_dynamic.empty())
    for (int n : {2, 64}) IdleKorvo(c.korvo_dynamic, "korvo-dyn", n, c.foot_runs, n == 2, dir, res);
}

// Starts korvo with c.inspect channels and prints where its memory goes.
int Inspect(const Config& c) {
  KorvoConfig kc;
  kc.binary = c.korvo;
  kc.work_dir = TempDir();
  kc.streams = c.inspect;
  kc.extra_args = c.korvo_args;
  KorvoRelay k(kc);
  std::string err;
  if (!k.Begin(&err)) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  // A relay each way on every channel, then past a status save.
  Results scratch;
  std::map<std::string, double> round;
  for (int i = 0; i < c.inspect; i++)
    for (Dir d : {Dir::kUp, Dir::kDown}) Transfer(&k, 1, 4 << 20, d, &scratch, &round);
  for (const std::string& n : scratch.notes) fprintf(stderr, "%s\n", n.c_str());
  SleepMs(6000);
  std::string pid = std::to_string(k.Pid());
  fprintf(stderr, "start-up %.1f ms\n", k.StartupMs());
  int rc = system(("cat /proc/" + pid + "/smaps_rollup; pmap -x " + pid + " | sort -n -k3 | tail -25").c_str());
  k.End();
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Config c;
  if (!ParseArgs(argc, argv, &c)) {
    fprintf(stderr, "usage: korvo_bench --korvo PATH --out DIR [--bytes N] [--multi-bytes N] "
                    "[--relays N] [--rounds N] [--rtt N] [--kinds a,b] [--size label=path]\n");
    return 2;
  }
  if (c.inspect > 0) return Inspect(c);
  Results res;
  res.rounds = c.rounds;
  res.multi = c.multi;
  res.command = c.command;
  res.machine = Machine();
  char date[64];
  time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
  res.date = date;
  char set[256];
  snprintf(set, sizeof set,
           "%.0f MiB per direction through one relay, %.0f MiB per direction over %d relays, "
           "%d rounds, %d round trips per round",
           c.bytes / 1048576.0, c.multi_bytes / 1048576.0, c.multi, c.rounds, c.rtt_count);
  res.settings = set;
  std::string dir = TempDir();
  double t0 = NowSec();
  for (int r = 0; r < c.rounds; r++) {
    fprintf(stderr, "round %d of %d\n", r + 1, c.rounds);
    Round(c, dir, &res);
  }
  bool with_korvo = false;
  for (const std::string& k : c.kinds) with_korvo |= k == "korvo";
  if (with_korvo) {
    fprintf(stderr, "footprint and start-up\n");
    Footprint(c, dir, &res);
  }
  for (const std::string& s : c.sizes) {
    size_t eq = s.find('=');
    struct stat st;
    if (eq != std::string::npos && stat(s.substr(eq + 1).c_str(), &st) == 0)
      res.sizes.push_back({s.substr(0, eq), (long)st.st_size});
  }
  fprintf(stderr, "measured in %.0f s\n", NowSec() - t0);
  std::string notes = c.notes.empty() ? "" : ReadText(c.notes);
  fputs(WriteReport(res, c.out, notes).c_str(), stdout);
  return 0;
}
