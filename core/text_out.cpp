#include "core/text_out.h"

#include <stdio.h>
#include <string.h>

void TextStart(TextOut* t, char* buf, size_t cap, bool whole) {
  t->buf = buf;
  t->cap = cap;
  t->len = 0;
  t->whole = whole;
  t->cut = false;
  buf[0] = '\0';
}

void TextAppend(TextOut* t, const char* s, size_t n) {
  size_t room = t->cap - 1 - t->len;
  if (n > room) {
    t->cut = true;
    if (t->whole) return;
    n = room;
  }
  memcpy(t->buf + t->len, s, n);
  t->len += n;
  t->buf[t->len] = '\0';
}

void TextPuts(TextOut* t, const char* s) { TextAppend(t, s, strlen(s)); }

void TextInt(TextOut* t, long v) {
  char num[24];
  int n = snprintf(num, sizeof num, "%ld", v);
  TextAppend(t, num, (size_t)n);
}

void TextRewind(TextOut* t, size_t len) {
  t->len = len;
  t->buf[len] = '\0';
  t->cut = false;
}

// Length of the UTF-8 sequence that starts at s (1 for anything else), never
// running past the terminating zero. Whole-mode cuts keep sequences whole.
static size_t UnitLength(const char* s) {
  unsigned char c = (unsigned char)s[0];
  size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  size_t n = 1;
  while (n < want && ((unsigned char)s[n] & 0xC0) == 0x80) ++n;
  return n;
}

// The one escaping loop of both JSON forms.
static void JsonEscapeAs(TextOut* t, const char* s, bool script_safe) {
  while (*s != '\0' && !t->cut) {
    unsigned char c = (unsigned char)*s;
    char esc[8];
    const char* rep = nullptr;
    switch (c) {
      case '"': rep = "\\\""; break;
      case '\\': rep = "\\\\"; break;
      case '\b': rep = "\\b"; break;
      case '\f': rep = "\\f"; break;
      case '\n': rep = "\\n"; break;
      case '\r': rep = "\\r"; break;
      case '\t': rep = "\\t"; break;
      default:
        if (c < 0x20 || (script_safe && (c == '<' || c == '>' || c == '&'))) {
          snprintf(esc, sizeof esc, "\\u%04x", c);
          rep = esc;
        }
    }
    if (rep != nullptr) {
      TextPuts(t, rep);
      ++s;
    } else {
      size_t n = UnitLength(s);
      TextAppend(t, s, n);
      s += n;
    }
  }
}

void JsonEscapeValue(TextOut* t, const char* s) { JsonEscapeAs(t, s, false); }
void JsonEscape(TextOut* t, const char* s) { JsonEscapeAs(t, s, true); }

void HtmlEscape(TextOut* t, const char* s) {
  while (*s != '\0' && !t->cut) {
    const char* rep = nullptr;
    switch (*s) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#39;"; break;
    }
    if (rep != nullptr) {
      TextPuts(t, rep);
      ++s;
    } else {
      size_t n = UnitLength(s);
      TextAppend(t, s, n);
      s += n;
    }
  }
}
