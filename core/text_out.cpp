#include "core/text_out.h"

#include <string.h>

#include "core/format.h"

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
  int n = Format(num, sizeof num, "%ld", v);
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

enum EscapeKind { kJsonValue, kJsonScriptSafe, kHtml };

// What a JSON string holds instead of c, or null to keep it. esc (8 bytes)
// takes a \u escape. Script-safe: '<', '>' and '&' escaped too.
static const char* JsonReplacement(unsigned char c, bool script_safe, char* esc) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
  }
  if (c < 0x20 || (script_safe && (c == '<' || c == '>' || c == '&'))) {
    Format(esc, 8, "\\u%04x", c);
    return esc;
  }
  return nullptr;
}

// What HTML text or an attribute value holds instead of c, or null.
static const char* HtmlReplacement(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
  }
  return nullptr;
}

// The one escaping loop: each byte replaced as kind says, any other UTF-8
// sequence kept whole; stops once the output is cut.
static void EscapeAs(TextOut* t, const char* s, EscapeKind kind) {
  while (*s != '\0' && !t->cut) {
    unsigned char c = (unsigned char)*s;
    char esc[8];
    const char* rep = kind == kHtml ? HtmlReplacement(c)
                                    : JsonReplacement(c, kind == kJsonScriptSafe, esc);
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

void JsonEscapeValue(TextOut* t, const char* s) { EscapeAs(t, s, kJsonValue); }
void JsonEscape(TextOut* t, const char* s) { EscapeAs(t, s, kJsonScriptSafe); }
void HtmlEscape(TextOut* t, const char* s) { EscapeAs(t, s, kHtml); }
