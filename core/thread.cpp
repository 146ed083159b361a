#include "core/thread.h"

#include "core/libc_compat.h"
#include "defaults.h"

int StartThread(pthread_t* t, void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  // A C library that refuses the size still gets the thread, on its default
  // stack: more address space, same behaviour.
  if (pthread_attr_setstacksize(&attr, ThreadStackSize(KORVO_THREAD_STACK)) == 0) {
    rc = pthread_create(t, &attr, body, arg);
  } else {
    rc = pthread_create(t, nullptr, body, arg);
  }
  pthread_attr_destroy(&attr);
  return rc;
}
