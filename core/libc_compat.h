// The calls of the service that go beyond POSIX, each behind one function
// with a fallback for C libraries (uClibc-ng, musl, older glibc) that lack
// the call or the behaviour. A fallback keeps the service correct, only less
// frugal. A build with KORVO_LIBC_FALLBACKS defined takes every fallback, so
// that each is built and tested on this machine too.
#pragma once

#include <stddef.h>

// socket(domain, type, 0) opened close-on-exec: SOCK_CLOEXEC where the C
// library has it, else socket then FD_CLOEXEC. Returns the descriptor or -1.
int SocketCloexec(int domain, int type);

// A connection accepted on listen_fd, close-on-exec: accept4 where the C
// library has it, else accept then FD_CLOEXEC (the gap between the two is
// harmless: the service starts no program once its threads run).
// Returns the descriptor or -1.
int AcceptCloexec(int listen_fd);

// One malloc arena for every thread (glibc's M_ARENA_MAX): without it each
// thread that allocates may get an arena of its own, a large reservation of
// address space. Other C libraries have no per-thread arenas: nothing to do.
void LimitMallocArenas();

// The stack size to ask for a thread that needs want bytes: at least the C
// library's minimum (PTHREAD_STACK_MIN: 16 KiB on 32-bit ARM with glibc,
// 128 KiB on MIPS and 64-bit ARM).
size_t ThreadStackSize(size_t want);
