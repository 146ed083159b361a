#include "core/retry.h"

#include <unistd.h>

namespace {

unsigned Seed = 2166136261u;

// xorshift32: small and fast; the draws need spread, not secrecy.
unsigned Next(unsigned* x) {
  unsigned v = *x;
  v ^= v << 13;
  v ^= v >> 17;
  v ^= v << 5;
  *x = v;
  return v;
}

// A value between lo and hi (both included).
unsigned Between(unsigned* x, unsigned lo, unsigned hi) { return lo + Next(x) % (hi - lo + 1); }

// A value between lo and hi, both moved up together when lo is below floor.
unsigned Above(unsigned* x, unsigned lo, unsigned hi, long long floor) {
  if (floor > (long long)lo) {
    unsigned up = (unsigned)floor - lo;
    lo += up;
    hi += up;
  }
  return Between(x, lo, hi);
}

}  // namespace

void SeedRetries(const char* text) {
  unsigned h = Seed;
  for (const unsigned char* p = (const unsigned char*)text; p != nullptr && *p != '\0'; ++p)
    h = (h ^ *p) * 16777619u;
  Seed = (h ^ (unsigned)MonotonicMs()) * 2654435761u ^ (unsigned)getpid();
}

Retry StartRetry(unsigned salt) {
  Retry r;
  r.rng = (Seed ^ salt * 2654435761u) | 1u;  // never zero
  r.failures = 0;
  return r;
}

long long RetryPauseMs(Pace pace, Retry* r, int sec, int fixed_failures, long long floor_ms) {
  // Pauses of tens of seconds: 32 bits of milliseconds are plenty.
  unsigned fixed = (unsigned)(sec * pace.second_ms);
  unsigned cap = (unsigned)(kRetryCapSec * pace.second_ms);
  int n = ++r->failures;
  if (n <= fixed_failures) return Above(&r->rng, fixed * 6 / 10, fixed * 14 / 10, floor_ms);
  n -= fixed_failures;
  unsigned all = n < 16 ? fixed << n : cap;
  if (all > cap) all = cap;
  return Above(&r->rng, all / 2, all, floor_ms);
}

void RetryPause(Pace pace, Retry* r, int sec) { SleepMs(RetryPauseMs(pace, r, sec)); }
