// Single-instance guard: an exclusive flock on a fixed file, held for the
// life of the process.
#pragma once

// 0 = go on (lock taken, or the lock file could not be opened);
// 1 = another copy holds the lock or the lock failed: do not run.
int CheckProcessMutex();
