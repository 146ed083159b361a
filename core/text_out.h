// Bounded text building into fixed buffers, with the escapes that the status
// document, the pages and the REGISTER message need.
#pragma once

#include <stddef.h>

// A zero-terminated text being built in buf; len < cap always holds.
// Plain mode: an append that does not fit fills the buffer to cap - 1 bytes
// (the text is cut there). Whole mode: an append, or one escaped character,
// that does not fit whole is left out. Either way `cut` is set.
struct TextOut {
  char* buf;
  size_t cap;
  size_t len;
  bool whole;
  bool cut;
};

// Starts an empty text in buf (cap >= 1).
void TextStart(TextOut* t, char* buf, size_t cap, bool whole);
void TextAppend(TextOut* t, const char* s, size_t n);
void TextPuts(TextOut* t, const char* s);
void TextInt(TextOut* t, long v);
// Goes back to an earlier length (dropping what came after) and clears `cut`.
void TextRewind(TextOut* t, size_t len);

// Appends s as the inside of a JSON string: '"' and '\\' as \" and \\,
// backspace, form feed, line feed, carriage return and tab as \b, \f, \n,
// \r, \t, other control characters as \u00XX. Other bytes (UTF-8 included)
// as they are, so ordinary values are unchanged.
void JsonEscapeValue(TextOut* t, const char* s);
// JsonEscapeValue, and '<', '>', '&' as \u003c, \u003e, \u0026 besides, so the
// text is also safe inside an HTML script element.
void JsonEscape(TextOut* t, const char* s);
// Appends s with '&', '<', '>', '"' and '\'' as HTML character references.
void HtmlEscape(TextOut* t, const char* s);
