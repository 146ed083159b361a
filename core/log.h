// Log lines: "[KORVO]F:<routine>, L:<line>, <message>" on standard error,
// each line written whole or not at all, never mixed with another and never
// waiting for a reader that has stopped (see core/log_output.h).
#pragma once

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
