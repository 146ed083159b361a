// The process's standard descriptors.
#pragma once

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// file or socket the service opens later can take one of those numbers (log
// lines go to 2, a bad cloud message to 1). Call first, before anything opens
// a descriptor. Returns 0, or -1 when /dev/null cannot be opened for one.
int KeepStandardDescriptors();
