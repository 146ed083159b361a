#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "pump.h"
#include "results.h"

namespace bench {

bool Results::Has(const std::string& key) const {
  auto it = samples.find(key);
  return it != samples.end() && !it->second.empty();
}

double Results::Med(const std::string& key) const { return Pct(key, 0.5); }

double Results::Pct(const std::string& key, double p) const {
  auto it = samples.find(key);
  return it == samples.end() ? -1 : Percentile(it->second, p);
}

namespace {

const char* kKinds[] = {"direct", "socat", "haproxy", "korvo"};

std::string Num(double v, int prec) {
  if (v < 0) return "n/a";
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", prec, v);
  return buf;
}

std::string Ratio(double v) { return v < 0 ? "n/a" : Num(v, 2) + "×"; }

// A markdown table; the terminal gets the same text.
struct Table {
  std::vector<std::string> head;
  std::vector<std::vector<std::string>> rows;
  std::string Text() const {
    std::string out = "|";
    for (const std::string& h : head) out += " " + h + " |";
    out += "\n|";
    for (size_t i = 0; i < head.size(); i++) out += i == 0 ? "---|" : "---:|";
    out += "\n";
    for (const auto& r : rows) {
      out += "|";
      for (const std::string& c : r) out += " " + c + " |";
      out += "\n";
    }
    return out;
  }
};

struct Case {
  std::string label, key;  // key: "<k>/<dir>"
};

std::vector<Case> Cases(const Results& r) {
  std::string m = std::to_string(r.multi);
  return {{"1 relay, camera→cloud", "1/up"},
          {"1 relay, cloud→camera", "1/down"},
          {m + " relays, camera→cloud", m + "/up"},
          {m + " relays, cloud→camera", m + "/down"}};
}

std::string Throughput(const Results& r) {
  Table t{{"MB/s (median)", "direct", "socat", "haproxy", "korvo", "korvo/socat",
           "korvo/haproxy", "korvo/direct"}, {}};
  for (const Case& c : Cases(r)) {
    std::vector<std::string> row = {c.label};
    for (const char* k : kKinds) row.push_back(Num(r.Med(std::string("tput/") + k + "/" + c.key), 0));
    for (const char* o : {"socat", "haproxy", "direct"})
      row.push_back(Ratio(r.Med(std::string("ratio/tput/") + o + "/" + c.key)));
    t.rows.push_back(row);
  }
  return t.Text();
}

std::string Cpu(const Results& r) {
  Table t{{"CPU-s/GiB (median)", "socat", "haproxy", "korvo", "korvo/socat", "korvo/haproxy",
           "korvo user part"}, {}};
  for (const Case& c : Cases(r)) {
    std::vector<std::string> row = {c.label};
    for (const char* k : {"socat", "haproxy", "korvo"})
      row.push_back(Num(r.Med(std::string("cpu/") + k + "/" + c.key), 2));
    for (const char* o : {"socat", "haproxy"})
      row.push_back(Ratio(r.Med(std::string("ratio/cpu/") + o + "/" + c.key)));
    row.push_back(Num(r.Med("cpuusr/korvo/" + c.key), 2));
    t.rows.push_back(row);
  }
  return t.Text();
}

std::string Latency(const Results& r) {
  Table t{{"latency", "direct", "socat", "haproxy", "korvo"}, {}};
  struct Row {
    const char* label;
    std::string key;
    double p;
    int prec;
  };
  for (const Row& row : {Row{"start → first byte at camera, p50 (ms)", "start/", 0.5, 3},
                         Row{"start → first byte at camera, p99 (ms)", "start/", 0.99, 3},
                         Row{"64-byte round trip, p50 (µs)", "rtt50/", 0.5, 0},
                         Row{"64-byte round trip, p99 (µs)", "rtt99/", 0.5, 0}}) {
    std::vector<std::string> cells = {row.label};
    for (const char* k : kKinds) cells.push_back(Num(r.Pct(row.key + k, row.p), row.prec));
    t.rows.push_back(cells);
  }
  return t.Text();
}

struct FootRow {
  std::string label, key;
};

std::vector<FootRow> FootRows(const Results& r) {
  std::string m = std::to_string(r.multi);
  return {{"korvo idle, 2 channels", "korvo/idle2"},
          {"korvo idle, " + m + " channels", "korvo/idle" + m},
          {"korvo idle, 64 channels", "korvo/idle64"},
          {"korvo during " + m + " relays", "korvo/busy"},
          {"korvo dynamic build idle, 2 channels", "korvo-dyn/idle2"},
          {"korvo dynamic build idle, 64 channels", "korvo-dyn/idle64"},
          {"socat idle (1 relay, 1 process)", "socat/idle"},
          {"socat during " + m + " relays (" + m + " processes, summed)", "socat/busy"},
          {"haproxy idle", "haproxy/idle"},
          {"haproxy during " + m + " relays", "haproxy/busy"}};
}

std::string Footprint(const Results& r) {
  Table t{{"footprint (median)", "RSS MiB", "virtual MiB", "threads"}, {}};
  for (const FootRow& f : FootRows(r)) {
    if (!r.Has("rss/" + f.key)) continue;
    t.rows.push_back({f.label, Num(r.Med("rss/" + f.key) / 1024, 2),
                      Num(r.Med("vsz/" + f.key) / 1024, 1), Num(r.Med("thr/" + f.key), 0)});
  }
  return t.Text();
}

std::string StartupAndSizes(const Results& r) {
  Table t{{"start-up and size", "value"}, {}};
  for (const char* k : {"korvo", "korvo-dyn"}) {
    std::string key = std::string("startup/") + k;
    if (!r.Has(key)) continue;
    t.rows.push_back({std::string(k == std::string("korvo") ? "korvo" : "korvo dynamic build") +
                          " start → first REGISTER, -sleep=0, local balancer (ms, median of " +
                          std::to_string(r.samples.at(key).size()) + ")",
                      Num(r.Med(key), 1)});
  }
  for (const auto& s : r.sizes)
    t.rows.push_back({s.first + " (bytes)", std::to_string(s.second)});
  return t.Text();
}

// Worst (least favourable) median ratio over the four transfer cases.
double WorstRatio(const Results& r, const std::string& what, const std::string& other, bool max) {
  double worst = -1;
  for (const Case& c : Cases(r)) {
    double v = r.Med("ratio/" + what + "/" + other + "/" + c.key);
    if (v < 0) return -1;
    worst = worst < 0 ? v : (max ? std::max(worst, v) : std::min(worst, v));
  }
  return worst;
}

std::string Goals(const Results& r) {
  Table t{{"goal", "measured", "met"}, {}};
  auto add = [&](const std::string& goal, double v, bool ok, const std::string& shown) {
    t.rows.push_back({goal, shown, v < 0 ? "n/a" : (ok ? "yes" : "**no**")});
  };
  double v;
  v = WorstRatio(r, "tput", "socat", false);
  add("throughput ≥ 2.2× socat (worst case)", v, v >= 2.2, Ratio(v));
  v = WorstRatio(r, "tput", "haproxy", false);
  add("throughput ≥ 0.85× haproxy (worst case)", v, v >= 0.85, Ratio(v));
  v = WorstRatio(r, "cpu", "socat", true);
  add("CPU/GiB ≤ 0.45× socat (worst case)", v, v >= 0 && v <= 0.45, Ratio(v));
  v = WorstRatio(r, "cpu", "haproxy", true);
  add("CPU/GiB ≤ 1.1× haproxy (worst case)", v, v >= 0 && v <= 1.1, Ratio(v));
  double k99 = r.Med("rtt99/korvo");
  for (const char* o : {"socat", "haproxy"}) {
    double o99 = r.Med(std::string("rtt99/") + o);
    v = (k99 < 0 || o99 < 0) ? -1 : k99;
    add(std::string("round trip p99 ≤ ") + o + "'s", v, k99 <= o99,
        Num(k99, 0) + " µs vs " + Num(o99, 0) + " µs");
  }
  v = r.Med("rss/korvo/idle2") / 1024;
  add("idle RSS, 2 channels < 1.5 MiB", v, v < 1.5, Num(v, 2) + " MiB");
  v = r.Med("rss/korvo/idle64") / 1024;
  add("idle RSS, 64 channels < 4 MiB", v, v < 4, Num(v, 2) + " MiB");
  double v2 = r.Med("vsz/korvo/idle2"), v64 = r.Med("vsz/korvo/idle64");
  v = (v2 < 0 || v64 < 0) ? -1 : (v64 - v2) / 62;
  add("virtual size per added channel well under 1 MiB", v, v < 1024, Num(v, 0) + " KiB");
  return t.Text();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

// Chart data (gnuplot wants 0 rather than a missing value) and the script.
void WriteCharts(const Results& r, const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  auto val = [](double v) { return v < 0 ? std::string("0") : Num(v, 3); };
  std::string tp, cpu, foot;
  for (const Case& c : Cases(r)) {
    tp += "\"" + c.label + "\"";
    for (const char* k : kKinds) tp += " " + val(r.Med(std::string("tput/") + k + "/" + c.key));
    tp += "\n";
    cpu += "\"" + c.label + "\"";
    for (const char* k : {"socat", "haproxy", "korvo"})
      cpu += " " + val(r.Med(std::string("cpu/") + k + "/" + c.key));
    cpu += "\n";
  }
  for (const FootRow& f : FootRows(r))
    if (r.Has("rss/" + f.key))
      foot += "\"" + f.label + "\" " + val(r.Med("rss/" + f.key) / 1024) + "\n";
  WriteFile(dir + "/throughput.dat", tp);
  WriteFile(dir + "/cpu.dat", cpu);
  WriteFile(dir + "/footprint.dat", foot);
  WriteFile(dir + "/charts.gp",
            "set terminal pngcairo size 960,540 font 'sans,10'\n"
            "set style data histogram\nset style histogram cluster gap 1\n"
            "set style fill solid 0.85 border -1\nset boxwidth 0.9\n"
            "set grid ytics\nset key top right\nset yrange [0:*]\n"
            "set output 'throughput.png'\nset title 'Relay throughput (MB/s, higher is better)'\n"
            "plot 'throughput.dat' using 2:xtic(1) title 'direct', '' using 3 title 'socat', "
            "'' using 4 title 'haproxy', '' using 5 title 'korvo'\n"
            "set output 'cpu.png'\nset title 'Relay CPU per GiB (user+system s, lower is better)'\n"
            "plot 'cpu.dat' using 2:xtic(1) title 'socat', '' using 3 title 'haproxy', "
            "'' using 4 title 'korvo'\n"
            "set output 'footprint.png'\nset title 'Resident memory (MiB)'\nset key off\n"
            "set xtics rotate by -25 left\nset bmargin 8\n"
            "plot 'footprint.dat' using 2:xtic(1) lc rgb '#4477aa'\n");
}

}  // namespace

std::string WriteReport(const Results& r, const std::string& out_dir, const std::string& notes_md) {
  std::string tables = "### Throughput\n\n" + Throughput(r) + "\n### CPU per GiB (relay process, user + system)\n\n" +
                       Cpu(r) + "\n### Latency\n\n" + Latency(r) + "\n### Footprint\n\n" +
                       Footprint(r) + "\n### Start-up and binary sizes\n\n" + StartupAndSizes(r) +
                       "\n### Goals\n\n" + Goals(r);
  std::string md = "# korvo relay benchmark\n\n";
  md += "- Date: " + r.date + "\n- Machine: " + r.machine + "\n- Settings: " + r.settings + "\n";
  md += "- Reproduce: `" + (r.command.empty() ? std::string("bash bench/run.sh") : r.command) + "`\n\n";
  md += "The machine is shared with other work and noisy (figures move by a third from run to "
        "run): compare figures only within one run. Each figure is the median over the rounds; "
        "each ratio is taken pair by pair within a round (same round, back to back), and the "
        "median of those ratios is shown.\n\n";
  md += tables;
  md += "\n### Charts\n\n![throughput](charts/throughput.png)\n\n![cpu](charts/cpu.png)\n\n"
        "![footprint](charts/footprint.png)\n\n";
  md += "### How it is measured\n\n"
        "- The harness plays both peers, with 1 MiB buffers, one sender and one receiver thread per "
        "relay; a sender half-closes when done. Throughput is bytes over the time from the first "
        "send to the last byte received.\n"
        "- CPU is the relay processes' user + system time from /proc/<pid>/stat, read before and "
        "after the transfer (all threads; for socat, every relay's process summed).\n"
        "- direct: a loopback TCP connection with nothing between. socat 1.7: one process per "
        "relay, `socat TCP:cloud TCP:camera`, both connections opened outward as korvo does "
        "(default 8192-byte buffer); a forking `TCP-LISTEN` socat serves the start-latency probe. "
        "haproxy 2.6: `mode tcp`, one frontend and one backend, default thread count (one per CPU).\n"
        "- korvo: the real binary (`-sleep=0 -mac_string=... -enable_http=0 -streams=<N URLs>`) with "
        "the cloud's balancer (korvo_fakes) on 127.0.0.1:" + std::to_string(KORVO_BENCH_API_PORT) +
        " naming the harness's relay server, "
        "which takes each REGISTER and starts a relay with an RTSP start command; the start command "
        "is read off the camera end before data flows.\n"
        "- Start latency: korvo, start command sent → first byte at the camera end (it opens the "
        "camera connection then); socat and haproxy, the cloud's connect + first byte → that byte "
        "at the camera end; direct, connect + first byte.\n"
        "- Round trip: 64-byte messages from the cloud end, echoed by the camera end, TCP_NODELAY "
        "on the harness's sockets; p50/p99 per round, median over rounds.\n"
        "- Footprint: VmRSS, VmSize and Threads from /proc/<pid>/status, 2.5 s after every channel "
        "has registered; during relays, the peak seen while data flows.\n\n";
  if (!r.notes.empty()) {
    md += "### Problems seen during this run\n\n";
    for (const std::string& n : r.notes) md += "- " + n + "\n";
    md += "\n";
  }
  if (!notes_md.empty()) md += notes_md;
  WriteFile(out_dir + "/RESULTS.md", md);
  WriteCharts(r, out_dir + "/charts");
  std::string term = "korvo relay benchmark, " + r.date + "\n" + r.machine + "\n" + r.settings + "\n\n" + tables;
  if (!r.notes.empty()) {
    term += "\nproblems:\n";
    for (const std::string& n : r.notes) term += "  " + n + "\n";
  }
  return term;
}

}  // namespace bench
