#pragma once

// The service's start-up sequence. Returns only with exit status 1 on a
// start-up failure; otherwise it never returns.
int ServiceMain(int argc, char** argv);

// Starts a detached-or-joinable thread with the service's small stack.
// Returns 0 or an errno value, as pthread_create.
#include <pthread.h>
int StartThread(pthread_t* t, void* (*body)(void*), void* arg);
