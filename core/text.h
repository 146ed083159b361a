// Small operations on zero-terminated byte texts shared by the whole service.
// Names: removeChar, substring and countSubstr are these helpers' established
// names and stay lower camel case; every name the service gives its own
// helpers is upper camel case, as everywhere else in it (CopyText,
// LeadingNumber).
#pragma once

#include <stddef.h>

// Removes every occurrence of c from text, in place.
void removeChar(char* text, char c);

// A new malloc'd copy of len bytes of text starting at start, or null when text
// is null or empty, or start + len runs past its end, or memory is short.
char* substring(const char* text, size_t start, size_t len);

// Number of non-overlapping occurrences of pattern in text, left to right.
int countSubstr(const char* text, const char* pattern);

// The number at the start of text as atoi reads it (blanks, sign, digits; 0
// without digits), with a defined result outside 32 bits: clamped to
// INT_MIN..INT_MAX. The one number reader of options and cloud answers.
int LeadingNumber(const char* text);

// A new malloc'd copy of text (never null: on out-of-memory the process has
// nothing sensible to do, so it aborts).
char* CopyText(const char* text);
