// The retry pauses' draws: their range for each failure in a row, and a loop
// with a guard of its own (a least pause) gets the whole draw above it, never
// a pile of pauses at the guard that would keep loops failed together in step.
#include <gtest/gtest.h>

#include <map>

#include "core/retry.h"

namespace {

struct Case {
  const char* what;
  int sec;             // the loop's fixed pause
  int fixed;           // failures in a row at the fixed pause
  int failure;         // which failure in a row is drawn (1 = the first)
  long long floor_ms;  // the loop's least pause
  long long lo, hi;    // the draw's range, ms, both included
};

TEST(RetryDraws, RangeForEachFailureAndGuard) {
  const Case cases[] = {
      {"fixed pace, no guard", 1, 3, 1, 0, 600, 1400},
      {"fixed pace above the spacing: moved whole", 1, 3, 1, 1000, 1000, 1800},
      {"fixed pace, part of the spacing already spent", 1, 3, 2, 700, 700, 1500},
      {"fixed pace already above the guard: unchanged", 2, 6, 6, 1000, 1200, 2800},
      {"first doubling already above the guard", 1, 3, 4, 1000, 1000, 2000},
      {"doubling below the guard: moved whole", 1, 3, 4, 1500, 1500, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<long long, int> seen;
    long long least = c.hi, most = c.lo;
    for (unsigned salt = 0; salt < 4000; ++salt) {
      Retry r = StartRetry(salt);
      r.failures = c.failure - 1;
      long long ms = RetryPauseMs(kRealPace, &r, c.sec, c.fixed, c.floor_ms);
      ASSERT_GE(ms, c.lo);
      ASSERT_LE(ms, c.hi);
      EXPECT_EQ(c.failure, r.failures);
      if (ms < least) least = ms;
      if (ms > most) most = ms;
      ++seen[ms];
    }
    // Spread over the range; no value drawn by more than a handful of loops
    // (a clipped draw gave the guard's value to half of them).
    EXPECT_LT(least, c.lo + (c.hi - c.lo) / 20);
    EXPECT_GT(most, c.hi - (c.hi - c.lo) / 20);
    int pile = 0;
    for (const auto& v : seen) pile = v.second > pile ? v.second : pile;
    EXPECT_LT(pile, 40);
  }
}

}  // namespace
