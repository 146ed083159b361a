#include "core/text.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

void removeChar(char* text, char c) {
  char* w = text;
  for (const char* r = text; *r != '\0'; ++r) {
    *w = *r;
    if (*r != c) ++w;
  }
  *w = '\0';
}

char* substring(const char* text, size_t start, size_t len) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  size_t have = strlen(text);
  if (have < start || have - start < len) return nullptr;
  char* out = (char*)malloc(len + 1);
  if (out == nullptr) return nullptr;
  memcpy(out, text + start, len);
  out[len] = '\0';
  return out;
}

int countSubstr(const char* text, const char* pattern) {
  if (pattern[0] == '\0') return 0;
  int n = 0;
  size_t pos = 0;
  while (text[pos] != '\0') {
    size_t i = 0;
    while (pattern[i] != '\0' && text[pos + i] != '\0' && text[pos + i] == pattern[i]) ++i;
    if (pattern[i] == '\0') {
      ++n;
      pos += i;
    } else {
      ++pos;
    }
  }
  return n;
}

char* CopyText(const char* text) {
  char* out = strdup(text);
  if (out == nullptr) abort();
  return out;
}

int LeadingNumber(const char* text) {
  long long v = strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}
