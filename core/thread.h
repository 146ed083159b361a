// Threads of the service: all start with its small stack.
#pragma once

#include <pthread.h>

// Starts a thread (joinable; the caller may detach it) with the service's
// stack size. Returns 0 or an errno value, as pthread_create.
int StartThread(pthread_t* t, void* (*body)(void*), void* arg);
