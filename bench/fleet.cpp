// The fleet benchmark: N devices of C channels (each korvo in a mount
// namespace of its own, all in this program's network namespace with the
// stand-in cloud) through a boot with the balancer down, a steady spell, a
// 5 s relay restart and 60 s of a relay that accepts and closes. Connection
// attempts are counted by the namespace's kernel every 100 ms. bench/fleet.sh
// runs it in namespaces of its own and draws the plot.
//
//   korvo_fleet DEVICES CHANNELS OUT.csv
//
// Prints one line per figure; OUT.csv holds the time series (seconds,
// attempts in the 100 ms slice, channels registered, phase).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/fleet.h"
#include "testkit/testkit.h"

namespace {

struct Slice {
  double t;
  long long attempts;
  double ms;  // the slice's true length (a late wake-up makes it longer)
  int registered;
  std::string phase;
};

std::mutex mu;
std::vector<Slice> slices;
std::string phase = "boot";
std::atomic<bool> done{false};

void Sample(kt::Fleet* f, long long t0) {
  long long last = kt::ActiveOpens();
  long long next = kt::NowMs(), prev = next;
  while (!done) {
    next += 100;
    long long wait = next - kt::NowMs();
    if (wait > 0) usleep((useconds_t)wait * 1000);
    long long now = kt::ActiveOpens();
    long long at = kt::NowMs();
    int reg = f->Registered();
    std::lock_guard<std::mutex> g(mu);
    slices.push_back({(at - t0) / 1000.0, now - last, (double)(at - prev), reg, phase});
    last = now;
    prev = at;
  }
}

void Phase(const std::string& p) {
  std::lock_guard<std::mutex> g(mu);
  phase = p;
}

// Attempts in a phase, and its largest 100 ms slice (from skip_s seconds into
// it), counted as attempts per 100 ms of the slice's true length.
void Attempts(const std::string& p, double skip_s, long long* sum, long long* most) {
  std::lock_guard<std::mutex> g(mu);
  *sum = *most = 0;
  double start = -1;
  for (const Slice& s : slices) {
    if (s.phase != p) continue;
    if (start < 0) start = s.t;
    *sum += s.attempts;
    long long per100 = s.ms > 100 ? (long long)(s.attempts * 100 / s.ms + 0.5) : s.attempts;
    if (s.t - start >= skip_s && per100 > *most) *most = per100;
  }
}

double UntilAll(kt::Fleet& f, int all) {
  long long t0 = kt::NowMs();
  kt::WaitUntil([&] { return f.Registered() == all; }, 180000, 20);
  return kt::SecondsSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: korvo_fleet DEVICES CHANNELS OUT.csv\n");
    return 2;
  }
  const int n = atoi(argv[1]), c = atoi(argv[2]), all = n * c;
  const double hz = (double)sysconf(_SC_CLK_TCK);
  kt::Fleet f;
  if (kt::ActiveOpens() < 0 || !f.StartCloud(15000)) return 1;
  long long t0 = kt::NowMs();
  std::thread sampler(Sample, &f, t0);

  // A neighbourhood's power comes back with the balancer down for 20 s.
  Phase("balancer-down");
  f.SetFault(fakes::Fault::kBalancerDown);
  if (!f.Launch(n, c)) return 1;
  sleep(20);
  Phase("boot");
  f.SetFault(fakes::Fault::kNone);
  double boot = UntilAll(f, all);
  sleep(16);  // every connection proven by a keep-alive

  Phase("steady");
  long cpu0 = f.CpuTicks();
  long long s0 = kt::NowMs();
  sleep(20);
  double steady_cpu = (f.CpuTicks() - cpu0) / hz / kt::SecondsSince(s0) * 100;

  Phase("relay-restart");
  f.SetFault(fakes::Fault::kRefuse);
  sleep(5);
  Phase("restart-back");
  f.SetFault(fakes::Fault::kNone);
  double restart = UntilAll(f, all);
  sleep(16);

  // The relay drops every connection (the channels reconnect at once), then
  // accepts and closes for 60 s.
  Phase("dropping");
  int lines0 = f.LogLines();
  cpu0 = f.CpuTicks();
  s0 = kt::NowMs();
  f.SetFault(fakes::Fault::kAcceptClose);
  Phase("accept-close");
  sleep(60);
  double sick_cpu = (f.CpuTicks() - cpu0) / hz / kt::SecondsSince(s0) * 100;
  int lines = f.LogLines() - lines0;
  Phase("healed");
  f.SetFault(fakes::Fault::kNone);
  double healed = UntilAll(f, all);
  sleep(2);
  done = true;
  sampler.join();

  long long sum, most, bal_sum, bal_most, first, restart_most, dummy;
  long long dropping;
  Attempts("dropping", 0, &dropping, &dummy);
  Attempts("accept-close", 1.0, &sum, &most);
  sum += dropping;
  Attempts("accept-close", 0, &dummy, &first);
  Attempts("balancer-down", 1.0, &bal_sum, &bal_most);
  Attempts("relay-restart", 0.5, &dummy, &restart_most);
  printf("fleet: %d devices x %d channels = %d channels\n", n, c, all);
  printf("boot, balancer down 20 s: %lld balancer attempts, largest 100 ms slice %lld (%.1f%% of "
         "devices) after the first second\n", bal_sum, bal_most, 100.0 * bal_most / n);
  printf("boot: all channels registered %.1f s after the balancer came up\n", boot);
  printf("steady: devices' CPU %.2f%% of one core\n", steady_cpu);
  printf("relay restart 5 s: largest 100 ms slice after the first half second %lld (%.1f%%); "
         "all registered %.1f s after it came back\n", restart_most, 100.0 * restart_most / all,
         restart);
  printf("accept-close 60 s: %.1f attempts a channel; largest 100 ms slice %lld (%.1f%% of "
         "channels) from a second after the relay was up again (%lld attempts while it dropped "
         "the connections, the largest slice after that %lld, %.1f%%); %d log lines; devices' "
         "CPU %.2f%%\n",
         (double)sum / all, most, 100.0 * most / all, dropping, first, 100.0 * first / all, lines,
         sick_cpu);
  printf("healed: all registered %.1f s after the relay turned healthy\n", healed);

  FILE* out = fopen(argv[3], "w");
  if (out == nullptr) return 1;
  fprintf(out, "# seconds attempts_per_100ms registered phase\n");
  for (const Slice& s : slices)
    fprintf(out, "%.1f %lld %d %s\n", s.t, s.attempts, s.registered, s.phase.c_str());
  fclose(out);
  f.Stop();
  return 0;
}
