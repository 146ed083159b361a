#include "core/format.h"

#include <string.h>

namespace {

// The text being formatted: everything counts in len, only what fits is stored.
struct Sink {
  char* buf;
  size_t cap;
  size_t len;
};

void Put(Sink* s, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i, ++s->len)
    if (s->len + 1 < s->cap) s->buf[s->len] = p[i];
}

void Pad(Sink* s, char c, int n) {
  for (; n > 0; --n) Put(s, &c, 1);
}

// Reads digits or '*' (an int argument, *star set) at *f; -1 when neither
// is there.
int Number(const char** f, va_list* ap, bool* star) {
  *star = **f == '*';
  if (*star) {
    ++*f;
    return va_arg(*ap, int);
  }
  int n = -1;
  for (; **f >= '0' && **f <= '9'; ++*f) n = (n < 0 ? 0 : n * 10) + (**f - '0');
  return n;
}

}  // namespace

int FormatV(char* buf, size_t cap, const char* fmt, va_list ap_in) {
  Sink s = {buf, cap, 0};
  va_list ap;
  va_copy(ap, ap_in);
  for (const char* f = fmt; *f != '\0'; ++f) {
    if (*f != '%') {
      Put(&s, f, 1);
      continue;
    }
    const char* directive = f++;
    bool left = false;
    bool zero = false;
    for (;; ++f) {
      if (*f == '-') left = true;
      else if (*f == '0') zero = true;
      else break;
    }
    bool star;
    int width = Number(&f, &ap, &star);
    if (star && width < 0) {  // a negative '*' width: left-justified
      left = true;
      width = -width;
    }
    int prec = -1;
    if (*f == '.') {
      ++f;
      prec = Number(&f, &ap, &star);
      if (prec < 0 && !star) prec = 0;  // '.' alone; a negative '*' is none
    }
    int longs = 0;
    for (; *f == 'l'; ++f) ++longs;
    bool size_arg = *f == 'z';
    if (size_arg) ++f;
    char num[24];
    const char* text = num;
    size_t n;
    const char* sign = "";
    switch (*f) {
      case '%':
        Put(&s, f, 1);
        continue;
      case 'c':
        num[0] = (char)va_arg(ap, int);
        n = 1;
        prec = -1;
        break;
      case 's':
        text = va_arg(ap, const char*);
        if (text == nullptr) text = "(null)";
        n = prec < 0 ? strlen(text) : strnlen(text, (size_t)prec);
        prec = -1;
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v;
        if (longs >= 2) v = va_arg(ap, unsigned long long);
        else if (longs == 1 || size_arg) v = va_arg(ap, unsigned long);
        else v = va_arg(ap, unsigned);
        if (*f == 'd' || *f == 'i') {
          // The argument's own width decides its sign.
          long long sv = longs >= 2 ? (long long)v
                         : longs == 1 || size_arg ? (long long)(long)v : (long long)(int)v;
          if (sv < 0) sign = "-";
          v = sv < 0 ? 0 - (unsigned long long)sv : (unsigned long long)sv;
        }
        unsigned base = *f == 'x' || *f == 'X' ? 16 : 10;
        const char* digits = *f == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        char* end = num + sizeof num;
        char* p = end;
        if (v != 0 || prec != 0) {
          do {
            *--p = digits[v % base];
            v /= base;
          } while (v != 0);
        }
        text = p;
        n = (size_t)(end - p);
        break;
      }
      default:  // not a conversion of ours: copied as it stands
        if (*f == '\0') --f;
        Put(&s, directive, (size_t)(f + 1 - directive));
        continue;
    }
    // Integers: at least prec digits; the '0' flag pads after the sign
    // unless a precision or '-' is given.
    int digits_pad = prec > (int)n ? prec - (int)n : 0;
    int body = (int)strlen(sign) + digits_pad + (int)n;
    int fill = width > body ? width - body : 0;
    bool zero_fill = zero && !left && prec < 0 && *f != 's' && *f != 'c';
    if (!left && !zero_fill) Pad(&s, ' ', fill);
    Put(&s, sign, strlen(sign));
    if (zero_fill) Pad(&s, '0', fill);
    Pad(&s, '0', digits_pad);
    Put(&s, text, n);
    if (left) Pad(&s, ' ', fill);
  }
  va_end(ap);
  if (cap > 0) s.buf[s.len < cap ? s.len : cap - 1] = '\0';
  return (int)s.len;
}

int Format(char* buf, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = FormatV(buf, cap, fmt, ap);
  va_end(ap);
  return n;
}
