// The fleet benchmark: N devices of C channels (each korvo in a mount
// namespace of its own, all in this program's network namespace with the
// stand-in cloud and camera) through a boot with the balancer down, a steady
// spell, a 5 s relay restart, and then, from healthy and every connection
// proven, 60 s of each way a cloud or camera can be sick. Connection attempts
// are counted every 100 ms, by the stand-in relay (relay connections) and by
// the namespace's kernel (TCP active opens: the camera connections too).
// bench/fleet.sh runs it in namespaces of its own and draws the plots.
//
//   korvo_fleet DEVICES CHANNELS OUTDIR [MODE...]
//
// MODE is one of accept-close, read-close, start-close, keepalive-close,
// keepalive-reset, camera-refuse, camera-close (default: all but the last).
// Prints one line per figure; OUTDIR/fleet.dat holds the boot and restart,
// OUTDIR/fleet-MODE.dat each spell (seconds, relay attempts and TCP opens in
// the 100 ms slice, channels registered, phase).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/fleet.h"
#include "testkit/testkit.h"

namespace {

struct Slice {
  double t;
  long long attempts;  // relay connections the stand-in accepted
  long long opens;     // TCP active opens of the namespace
  double ms;           // the slice's true length (a late wake-up makes it longer)
  int registered;
  std::string phase;
};

std::mutex mu;
std::vector<Slice> slices;
std::string phase = "boot";
std::atomic<bool> done{false};

void Sample(kt::Fleet* f, long long t0) {
  long long last = kt::ActiveOpens(), last_rel = f->relay.Connections();
  long long next = kt::NowMs(), prev = next;
  while (!done) {
    next += 100;
    long long wait = next - kt::NowMs();
    if (wait > 0) usleep((useconds_t)wait * 1000);
    long long now = kt::ActiveOpens(), rel = f->relay.Connections();
    long long at = kt::NowMs();
    int reg = f->Registered();
    std::lock_guard<std::mutex> g(mu);
    slices.push_back({(at - t0) / 1000.0, rel - last_rel, now - last, (double)(at - prev), reg,
                      phase});
    last = now;
    last_rel = rel;
    prev = at;
  }
}

void Phase(const std::string& p) {
  std::lock_guard<std::mutex> g(mu);
  phase = p;
}

// Relay attempts in a phase, and its largest 100 ms slice (from skip_s
// seconds into it), counted per 100 ms of the slice's true length.
void Attempts(const std::string& p, double skip_s, long long* sum, long long* most,
              bool opens = false) {
  std::lock_guard<std::mutex> g(mu);
  *sum = *most = 0;
  double start = -1;
  for (const Slice& s : slices) {
    if (s.phase != p) continue;
    if (start < 0) start = s.t;
    long long n = opens ? s.opens : s.attempts;
    *sum += n;
    long long per100 = s.ms > 100 ? (long long)(n * 100 / s.ms + 0.5) : n;
    if (s.t - start >= skip_s && per100 > *most) *most = per100;
  }
}

// The slices of the phases named, to path.
bool Write(const std::string& path, const std::vector<std::string>& phases) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  fprintf(out, "# seconds relay_attempts_per_100ms tcp_opens_per_100ms registered phase\n");
  std::lock_guard<std::mutex> g(mu);
  for (const Slice& s : slices)
    if (std::find(phases.begin(), phases.end(), s.phase) != phases.end())
      fprintf(out, "%.1f %lld %lld %d %s\n", s.t, s.attempts, s.opens, s.registered,
              s.phase.c_str());
  return fclose(out) == 0;
}

double UntilAll(kt::Fleet& f, int all) {
  long long t0 = kt::NowMs();
  kt::WaitUntil([&] { return f.Registered() == all; }, 180000, 20);
  return kt::SecondsSince(t0);
}

// Until every channel is registered on a connection that answered a
// keep-alive and lived long enough to count as healthy: proven, as in the
// field. The seconds it took.
double UntilAllProven(kt::Fleet& f, int all) {
  long long t0 = kt::NowMs();
  UntilAll(f, all);
  usleep(kt::kProvenAgeMs * 1000);
  kt::WaitUntil([&] { return f.relay.AnsweredChannels() == all; }, 60000, 100);
  return kt::SecondsSince(t0);
}

// Ends the sampler and says what failed; the exit status.
int Fail(std::thread* sampler, const std::string& what) {
  done = true;
  sampler->join();
  fprintf(stderr, "korvo_fleet: %s\n", what.c_str());
  return 1;
}

struct Mode {
  const char* name;
  fakes::Fault fault;
  bool camera_up;
  fakes::CameraMode camera;
};

const Mode kModes[] = {
    {"accept-close", fakes::Fault::kAcceptClose, true, fakes::CameraMode::kRecord},
    {"read-close", fakes::Fault::kReadClose, true, fakes::CameraMode::kRecord},
    {"start-close", fakes::Fault::kStartClose, true, fakes::CameraMode::kRecord},
    {"keepalive-close", fakes::Fault::kKeepAliveClose, true, fakes::CameraMode::kRecord},
    {"keepalive-reset", fakes::Fault::kKeepAliveReset, true, fakes::CameraMode::kRecord},
    {"camera-refuse", fakes::Fault::kStartHold, false, fakes::CameraMode::kRecord},
    {"camera-close", fakes::Fault::kStartHold, true, fakes::CameraMode::kCloseAtOnce},
};
const int kDefaultModes = 6;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: korvo_fleet DEVICES CHANNELS OUTDIR [MODE...]\n");
    return 2;
  }
  const int n = atoi(argv[1]), c = atoi(argv[2]), all = n * c;
  const std::string dir = argv[3];
  std::vector<const Mode*> modes;
  for (int i = 4; i < argc; ++i) {
    const Mode* m = nullptr;
    for (const Mode& k : kModes)
      if (strcmp(k.name, argv[i]) == 0) m = &k;
    if (m == nullptr) {
      fprintf(stderr, "korvo_fleet: no mode '%s'\n", argv[i]);
      return 2;
    }
    modes.push_back(m);
  }
  if (modes.empty())
    for (int i = 0; i < kDefaultModes; ++i) modes.push_back(&kModes[i]);
  const double hz = (double)sysconf(_SC_CLK_TCK);
  kt::Fleet f;
  if (kt::ActiveOpens() < 0 || !f.StartCloud(15000)) return 1;
  long long t0 = kt::NowMs();
  std::thread sampler(Sample, &f, t0);

  // A neighbourhood's power comes back with the balancer down for 20 s.
  Phase("balancer-down");
  f.SetFault(fakes::Fault::kBalancerDown);
  if (!f.Launch(n, c)) return Fail(&sampler, "a device did not start");
  sleep(20);
  Phase("boot");
  f.SetFault(fakes::Fault::kNone);
  double boot = UntilAll(f, all);
  double proven = UntilAllProven(f, all);

  Phase("steady");
  long cpu0 = f.CpuTicks();
  long long s0 = kt::NowMs();
  sleep(20);
  double steady_cpu = (f.CpuTicks() - cpu0) / hz / kt::SecondsSince(s0) * 100;
  int kept = f.relay.AnsweredChannels();

  Phase("relay-restart");
  f.SetFault(fakes::Fault::kRefuse);
  sleep(5);
  Phase("restart-back");
  f.SetFault(fakes::Fault::kNone);
  double restart = UntilAll(f, all);

  long long bal_sum, bal_most, restart_most, dummy;
  Attempts("balancer-down", 1.0, &bal_sum, &bal_most, true);
  Attempts("relay-restart", 0.5, &dummy, &restart_most, true);
  printf("fleet: %d devices x %d channels = %d channels\n", n, c, all);
  printf("boot, balancer down 20 s: %lld balancer attempts, largest 100 ms slice %lld (%.1f%% of "
         "devices) after the first second\n", bal_sum, bal_most, 100.0 * bal_most / n);
  printf("boot: all channels registered %.1f s after the balancer came up, proven %.1f s later\n",
         boot, proven);
  printf("steady: devices' CPU %.2f%% of one core; %d of %d channels answered the stand-in's "
         "keep-alives\n", steady_cpu, kept, all);
  printf("relay restart 5 s: largest 100 ms slice after the first half second %lld (%.1f%%); "
         "all registered %.1f s after it came back\n", restart_most, 100.0 * restart_most / all,
         restart);
  fflush(stdout);
  if (!Write(dir + "/fleet.dat", {"balancer-down", "boot", "steady", "relay-restart",
                                   "restart-back"}))
    return Fail(&sampler, "cannot write " + dir + "/fleet.dat");

  for (const Mode* m : modes) {
    const std::string name = m->name;
    double settle = UntilAllProven(f, all);
    int answered = f.relay.AnsweredChannels();
    Phase("before-" + name);
    sleep(2);
    int lines0 = f.LogLines(), conn0 = f.relay.Connections();
    long long opens0 = kt::ActiveOpens();
    cpu0 = f.CpuTicks();
    s0 = kt::NowMs();
    // The relay drops every connection (the channels reconnect at once),
    // then meets every new one sick for 60 s.
    Phase(name);
    if (!f.SetCamera(m->camera_up, m->camera)) return Fail(&sampler, "camera port taken");
    f.SetFault(m->fault);
    sleep(60);
    double sick_cpu = (f.CpuTicks() - cpu0) / hz / kt::SecondsSince(s0) * 100;
    int lines = f.LogLines() - lines0;
    int relay = f.relay.Connections() - conn0;
    long long opens = kt::ActiveOpens() - opens0;
    std::map<std::string, int> by = f.relay.ConnectionsByChannel(conn0);
    Phase("healed-" + name);
    f.SetFault(fakes::Fault::kNone);
    if (!f.SetCamera(true)) return Fail(&sampler, "camera port taken");
    double healed = UntilAll(f, all);
    sleep(2);

    int most = 0, seen = 0, over12 = 0;
    for (auto& kv : by) {
      most = std::max(most, kv.second);
      seen += kv.second;
      over12 += kv.second > 12;
    }
    long long sum, slice, first;
    Attempts(name, 1.0, &sum, &slice);
    Attempts(name, 0, &sum, &first);
    printf("%s 60 s: %.2f relay attempts a channel (stand-in), %.2f TCP opens a channel "
           "(kernel, camera included); most on one channel %d, channels over 12: %d (%d of %d "
           "attempts told apart by channel); largest 100 ms slice from 1 s on %lld (%.1f%% of "
           "channels), in the first second %lld (the drop); %d log lines; devices' CPU %.2f%%; "
           "all registered %.1f s after it healed; %d of %d proven before (%.1f s)\n",
           name.c_str(), (double)relay / all, (double)opens / all, most, over12, seen, relay,
           slice, 100.0 * slice / all, first, lines, sick_cpu, healed, answered, all, settle);
    fflush(stdout);
    if (!Write(dir + "/fleet-" + name + ".dat", {"before-" + name, name, "healed-" + name}))
      return Fail(&sampler, "cannot write the data of " + name);
  }
  done = true;
  sampler.join();
  f.Stop();
  return 0;
}
