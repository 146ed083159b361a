// Formatted text into a bounded buffer: the service's one formatter, in place
// of the C library's snprintf family. A static firmware binary that links the
// C library's formatter carries its floating-point conversions too (about
// 7 KB on the camera), which the service never uses.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// As vsnprintf: writes at most cap - 1 characters and a terminating zero into
// buf (nothing when cap is 0) and returns the length of the whole text, so a
// result >= cap means it was cut. Conversions: d i u x X c s %, with the flags
// '-' and '0', a width and a precision (digits or '*'), and the lengths l, ll
// and z. Any other conversion is copied as it stands and takes no argument.
int FormatV(char* buf, size_t cap, const char* fmt, va_list ap);
int Format(char* buf, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
