// The pauses between failed attempts of the retry loops that talk to the
// cloud (the balancer requests, the channels' relay connections). A fleet of
// devices must not keep a sick cloud sick: the first few failures in a row
// keep each loop's own fixed pause on average, drawn at random around it, so
// that devices and channels that failed together do not retry together; after
// that the pauses double up to a cap, each drawn between half and all of it.
// A success starts the count again.
#pragma once

#include "core/netio.h"

// Failures in a row that keep the loop's fixed pause, and the cap of the
// pauses after them, in seconds (at the loop's pace).
enum { kRetryFixedFailures = 6, kRetryCapSec = 30 };

// The state of one retry loop: failures in a row and its own random draws.
struct Retry {
  unsigned rng;
  int failures;
};

// Mixes text (the hardware address, the device identifier), the clock and the
// process id into the process's seed of the draws, so that devices booted in
// the same second draw differently. Main thread, before other threads start.
void SeedRetries(const char* text);

// A retry loop's state, its draws from the process's seed and salt.
Retry StartRetry(unsigned salt);

// Counts one more failure and returns the pause before the next attempt, in
// ms, for a loop whose fixed pause is sec seconds: for the first fixed
// failures in a row between 0.6 and 1.4 times sec; then between half and all
// of sec * 2^k (k = 1, 2, ...) seconds, at most kRetryCapSec. A loop that
// never waits less than floor_ms (a guard of its own) gets every draw moved
// up, its width kept, so that it starts at floor_ms at least: a guard that
// clipped the draw would make all the pauses below it one and the same, and
// loops that failed together would retry together.
long long RetryPauseMs(Pace pace, Retry* r, int sec, int fixed = kRetryFixedFailures,
                       long long floor_ms = 0);

// RetryPauseMs, then that pause.
void RetryPause(Pace pace, Retry* r, int sec);
