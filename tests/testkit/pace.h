// The pace the tests of retry loops run them at: what a loop does across its
// retries does not depend on how long a second lasts, so those tests shorten
// it. The real lengths are measured once per pause, at kRealPace.
#pragma once

#include "core/netio.h"

namespace kt {

// A second of 20 ms: a 5 s pause takes 100 ms.
const Pace kQuickPace = {20};

// How long a pause of sec seconds lasts at kQuickPace, in milliseconds.
inline long long QuickMs(int sec) { return sec * kQuickPace.second_ms; }

// The shortest a drawn retry pause of sec seconds can be (core/retry.h: 0.6
// times the fixed pause), at kQuickPace.
inline long long QuickLeastMs(int sec) { return QuickMs(sec) * 6 / 10; }

}  // namespace kt
