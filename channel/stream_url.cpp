#include "channel/stream_url.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Adds one digit to a magnitude kept in unsigned long; saturates past max.
void AddDigit(unsigned long* mag, int digit, int base, unsigned long max, bool* over) {
  if (*over) return;
  if (*mag > (max - (unsigned long)digit) / (unsigned long)base) {
    *over = true;
    *mag = max;
    return;
  }
  *mag = *mag * (unsigned long)base + (unsigned long)digit;
}

// "%i": blanks, a sign, then a 0x/0X prefix and hex digits, a leading 0 and
// octal digits, or decimal digits. The value is read as a long (saturating
// at its range, as strtol) and then stored as an int. A "0x" without hex
// digits reads as 0 with the 'x' taken. Returns false on a matching failure.
bool ScanInt(const char** in, int* out) {
  const char* p = *in;
  while (IsSpace(*p)) ++p;
  bool neg = false;
  bool have_digit = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  int base = 10;
  if (*p == '0') {
    have_digit = true;
    ++p;
    if (*p == 'x' || *p == 'X') {
      base = 16;
      ++p;
    } else {
      base = 8;
    }
  }
  unsigned long max = neg ? (unsigned long)LONG_MAX + 1UL : (unsigned long)LONG_MAX;
  unsigned long mag = 0;
  bool over = false;
  for (int d; (d = DigitValue(*p)) < base; ++p) {
    AddDigit(&mag, d, base, max, &over);
    have_digit = true;
  }
  if (!have_digit) return false;
  long v = neg ? (mag == (unsigned long)LONG_MAX + 1UL ? LONG_MIN : -(long)mag) : (long)mag;
  *out = (int)v;
  *in = p;
  return true;
}

// "%N[set]": 1 to width characters in (or, negated, not in) the set.
bool ScanSet(const char** in, const char** fmt, unsigned width, char* out) {
  const char* f = *fmt;  // just past '['
  bool negate = *f == '^';
  if (negate) ++f;
  const char* set = f;
  if (*f == ']') ++f;  // a leading ']' belongs to the set
  while (*f != '\0' && *f != ']') ++f;
  size_t set_len = (size_t)(f - set);
  *fmt = *f == ']' ? f + 1 : f;
  const char* p = *in;
  unsigned n = 0;
  while (*p != '\0' && n < width) {
    bool in_set = memchr(set, *p, set_len) != nullptr;
    if (in_set == negate) break;
    out[n++] = *p++;
  }
  if (n == 0) return false;
  out[n] = '\0';
  *in = p;
  return true;
}

}  // namespace

int ScanText(const char* input, const char* format, void* const* slots) {
  const char* in = input;
  const char* f = format;
  int stored = 0;
  while (*f != '\0') {
    if (IsSpace(*f)) {
      while (IsSpace(*f)) ++f;
      while (IsSpace(*in)) ++in;
      continue;
    }
    if (*f != '%') {
      if (*in == '\0') return stored > 0 ? stored : -1;
      if (*in != *f) return stored;
      ++in;
      ++f;
      continue;
    }
    ++f;
    unsigned width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (unsigned)(*f++ - '0');
    char conv = *f++;
    if (conv == 'i') {
      const char* p = in;
      while (IsSpace(*p)) ++p;
      if (*p == '\0') return stored > 0 ? stored : -1;
      if (!ScanInt(&in, (int*)slots[stored])) return stored;
    } else if (conv == '[') {
      if (*in == '\0') return stored > 0 ? stored : -1;
      if (!ScanSet(&in, &f, width ? width : UINT_MAX, (char*)slots[stored])) return stored;
    } else {
      return stored;  // not a conversion these patterns use
    }
    ++stored;
  }
  return stored;
}

namespace {

// What one pattern yields; a pattern that fails leaves the record untouched.
struct UrlParts {
  char login[100];
  char password[100];
  char host[100];
  int port;
  char path[200];
};

enum Field { kLogin, kPassword, kHost, kPort, kPath, kNone };

struct Pattern {
  const char* format;
  int required;      // fields it must fill to match
  Field fields[5];   // what each conversion fills, in order
};

// The stream URL forms, tried in this order; the first that fills all the
// fields it requires wins.
const Pattern kPatterns[] = {
    {"rtsp://%99[^:]:%99[^@]@%99[^:]:%i/%199[^\n]", 5, {kLogin, kPassword, kHost, kPort, kPath}},
    {"rtsp://%99[^:]:@%99[^:]:%i/%199[^\n]", 4, {kLogin, kHost, kPort, kPath, kNone}},
    {"rtsp://%99[^:]:%99[^@]@%99[^/]/%199[^\n]", 4, {kLogin, kPassword, kHost, kPath, kNone}},
    {"rtsp://%99[^:]:%99[^@]@%99[^:]:%i[^\n]", 4, {kLogin, kPassword, kHost, kPort, kNone}},
    {"rtsp://%99[^:]:%i/%199[^\n]", 3, {kHost, kPort, kPath, kNone, kNone}},
    {"rtsp://%99[^/]/%199[^\n]", 2, {kHost, kPath, kNone, kNone, kNone}},
    {"rtsp://%99[^:]:%i[^\n]", 2, {kHost, kPort, kNone, kNone, kNone}},
    {"rtsp://%99[^\n]", 1, {kHost, kNone, kNone, kNone, kNone}},
};

void* Slot(UrlParts* u, Field f) {
  switch (f) {
    case kLogin: return u->login;
    case kPassword: return u->password;
    case kHost: return u->host;
    case kPort: return &u->port;
    case kPath: return u->path;
    case kNone: break;
  }
  return nullptr;  // never handed to a conversion: the format has fewer
}

bool TryPatterns(const char* entry, UrlParts* out) {
  for (const Pattern& p : kPatterns) {
    UrlParts t;
    memset(&t, 0, sizeof t);
    t.port = 554;
    const Field* f = p.fields;
    void* const slots[5] = {Slot(&t, f[0]), Slot(&t, f[1]), Slot(&t, f[2]), Slot(&t, f[3]),
                            Slot(&t, f[4])};
    int filled = ScanText(entry, p.format, slots);
    if (filled == p.required) {
      *out = t;
      return true;
    }
  }
  return false;
}

}  // namespace

int ParseStreamUrl(const char* entry, ChannelInfo* out) {
  UrlParts u;
  if (!TryPatterns(entry, &u)) return 0;
  memcpy(out->login, u.login, sizeof out->login);
  memcpy(out->password, u.password, sizeof out->password);
  memcpy(out->host, u.host, sizeof out->host);
  memcpy(out->path, u.path, sizeof out->path);
  out->port = u.port;
  return 1;
}
