// Reading the balancer's answers. An answer is untrusted bytes: it is never
// parsed as HTTP or JSON; a fixed text scan picks one value out of it.
//
// The text examined is the answer's first len bytes, ending early at a zero
// byte. The scan cuts it into lines at CR/LF, takes the lines that contain
// "message", cuts those into pieces at ',', and offers from each piece that
// contains "message" up to two candidates: its head (up to the first ':',
// leading ':' skipped) and its tail (after that ':'; an empty tail is none).
// The first candidate that a rule accepts ends the scan.
#pragma once

#include <stddef.h>

// 1 when the text contains "\"code\":200" anywhere, else 0.
int AnswerHasCode200(const char* answer, size_t len);

// Both rules first take from the candidate what JSON puts around a value:
// blanks (space, tab) before it, such as the optional one after the colon,
// and blanks and closing braces after it (the answer's object closing after
// a last "message" member). Blanks and braces inside the quotes stay.
//
// Identifier rule: the first candidate that does not contain "message",
// bare as above and with every double quote removed; nothing else changed.
// A new text (caller frees), or null when no candidate qualifies.
char* ScanIdentifier(const char* answer, size_t len);

// Relay-server rule: the first candidate that contains '|' is taken; bare as
// above, its double quotes are removed and it is cut at '|' into sub-pieces. A sub-piece with a
// '.' names the server (*CloudServer becomes a new copy of it without trailing
// '}', the answer's closing brace; the previous text is not released), any
// other sets *CloudPort to its leading decimal number (0 without digits). The
// last of each kind wins; values the candidate does not supply stay as they
// were. Returns 1 when a candidate was taken (even one that yields nothing),
// 0 when none was.
int ScanRelayServer(const char* answer, size_t len, char** CloudServer, int* CloudPort);
