// Small operations on zero-terminated byte texts shared by the whole service.
#pragma once

#include <stddef.h>

// Removes every occurrence of c from text, in place.
void removeChar(char* text, char c);

// A new malloc'd copy of len bytes of text starting at start, or null when text
// is null or empty, or start + len runs past its end, or memory is short.
char* substring(const char* text, size_t start, size_t len);

// Number of non-overlapping occurrences of pattern in text, left to right.
int countSubstr(const char* text, const char* pattern);

// A new malloc'd copy of text (never null: on out-of-memory the process has
// nothing sensible to do, so it aborts).
char* CopyText(const char* text);
