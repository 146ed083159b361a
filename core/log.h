// Log lines: "[KORVO]F:<routine>, L:<line>, <message>" on standard error,
// each line written whole or not at all, never mixed with another and never
// waiting for a reader that has stopped (see core/log_output.h).
#pragma once

#include <atomic>

extern int EnableDubug;

void LogWrite(const char* routine, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Always written; the routine is the enclosing function.
#define KLOG(...) LogWrite(__func__, __LINE__, __VA_ARGS__)
// Always written, under a routine name given explicitly.
#define KLOG_AS(routine, ...) LogWrite(routine, __LINE__, __VA_ARGS__)
// Written only while EnableDubug equals 1; arguments are not evaluated otherwise.
#define KDEBUG(...) \
  do { if (EnableDubug == 1) LogWrite(__func__, __LINE__, __VA_ARGS__); } while (0)
#define KDEBUG_AS(routine, ...) \
  do { if (EnableDubug == 1) LogWrite(routine, __LINE__, __VA_ARGS__); } while (0)

// Lines that say why the device stays offline (the balancer, the relay
// server, the identifier file): written whenever debug is on, and without
// debug at most once every 10 minutes per slot, the first at once, so a
// camera's syslog shows the cause without filling up. A slot is shared by
// every thread that reports the same cause.
// True when such a line is to be written now.
bool OfflineDue(std::atomic<int>* slot);
#define KOFFLINE(slot, routine, ...) \
  do { if (OfflineDue(slot)) LogWrite(routine, __LINE__, __VA_ARGS__); } while (0)
