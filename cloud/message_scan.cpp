#include "cloud/message_scan.h"

#include <stdlib.h>
#include <string.h>

#include "core/text.h"

namespace {

// A slice of the answer. Every split level walks its own slice with its own
// position, so an inner split never disturbs an outer one and the answer
// itself is never written.
struct Span {
  const char* p;
  size_t n;
};

bool IsDelim(char c, const char* delims) { return memchr(delims, c, strlen(delims)) != nullptr; }

// The next non-empty token of s from *pos, cut at any byte of delims (a run
// of them is one cut). False when none is left.
bool NextToken(Span s, size_t* pos, const char* delims, Span* tok) {
  while (*pos < s.n && IsDelim(s.p[*pos], delims)) ++*pos;
  if (*pos >= s.n) return false;
  size_t start = *pos;
  while (*pos < s.n && !IsDelim(s.p[*pos], delims)) ++*pos;
  tok->p = s.p + start;
  tok->n = *pos - start;
  return true;
}

bool Contains(Span s, const char* pat) {
  size_t m = strlen(pat);
  for (size_t i = 0; m <= s.n && i <= s.n - m; ++i)
    if (memcmp(s.p + i, pat, m) == 0) return true;
  return false;
}

// A new terminated copy of s with every double quote removed.
char* CopyUnquoted(Span s) {
  char* out = (char*)malloc(s.n + 1);
  if (out == nullptr) abort();
  memcpy(out, s.p, s.n);
  out[s.n] = '\0';
  removeChar(out, '"');
  return out;
}

// Head and tail of a piece; returns how many there are.
int Candidates(Span piece, Span out[2]) {
  size_t i = 0;
  while (i < piece.n && piece.p[i] == ':') ++i;
  Span rest = {piece.p + i, piece.n - i};
  const char* colon = (const char*)memchr(rest.p, ':', rest.n);
  if (colon == nullptr) {
    out[0] = rest;
    return 1;
  }
  out[0] = {rest.p, (size_t)(colon - rest.p)};
  out[1] = {colon + 1, (size_t)(rest.p + rest.n - (colon + 1))};
  return out[1].n > 0 ? 2 : 1;
}

// A rule looks at one candidate and returns true when it took it.
typedef bool (*Rule)(Span candidate, void* ctx);

bool Scan(const char* answer, size_t len, Rule rule, void* ctx) {
  Span text = {answer, strnlen(answer, len)};
  size_t line_pos = 0;
  Span line;
  while (NextToken(text, &line_pos, "\r\n", &line)) {
    if (!Contains(line, "message")) continue;
    size_t piece_pos = 0;
    Span piece;
    while (NextToken(line, &piece_pos, ",", &piece)) {
      if (!Contains(piece, "message")) continue;
      Span cand[2];
      int n = Candidates(piece, cand);
      for (int i = 0; i < n; ++i)
        if (rule(cand[i], ctx)) return true;
    }
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The candidate without what JSON puts around a value: blanks before it (the
// optional blank after the colon), and blanks and closing braces after it
// (the answer's object closing when "message" is its last member). A brace
// or blank inside the quoted value stays.
Span Bare(Span c) {
  while (c.n > 0 && IsBlank(*c.p)) ++c.p, --c.n;
  while (c.n > 0 && (IsBlank(c.p[c.n - 1]) || c.p[c.n - 1] == '}')) --c.n;
  return c;
}

bool TakeIdentifier(Span cand, void* ctx) {
  if (Contains(cand, "message")) return false;
  *(char**)ctx = CopyUnquoted(Bare(cand));
  return true;
}

struct RelayResult {
  char** server;
  int* port;
};

bool TakeRelay(Span cand, void* ctx) {
  if (memchr(cand.p, '|', cand.n) == nullptr) return false;
  RelayResult* r = (RelayResult*)ctx;
  char* value = CopyUnquoted(Bare(cand));
  Span v = {value, strlen(value)};
  Span last_server = {nullptr, 0};
  size_t pos = 0;
  Span sub;
  while (NextToken(v, &pos, "|", &sub)) {
    if (memchr(sub.p, '.', sub.n) != nullptr) {
      last_server = sub;
    } else {
      // The sub-piece ends at a '|' or at the terminator, where the number
      // reading stops as well.
      *r->port = LeadingNumber(sub.p);
    }
  }
  if (last_server.p != nullptr) {
    // An address never ends in '}': there it is the closing brace of an
    // answer whose last member is "message". A port there is read without it.
    while (last_server.n > 0 && last_server.p[last_server.n - 1] == '}') --last_server.n;
    char* server = (char*)malloc(last_server.n + 1);
    if (server == nullptr) abort();
    memcpy(server, last_server.p, last_server.n);
    server[last_server.n] = '\0';
    *r->server = server;
  }
  free(value);
  return true;
}

}  // namespace

int AnswerHasCode200(const char* answer, size_t len) {
  Span text = {answer, strnlen(answer, len)};
  return Contains(text, "\"code\":200") ? 1 : 0;
}

char* ScanIdentifier(const char* answer, size_t len) {
  char* id = nullptr;
  Scan(answer, len, TakeIdentifier, &id);
  return id;
}

int ScanRelayServer(const char* answer, size_t len, char** CloudServer, int* CloudPort) {
  RelayResult r = {CloudServer, CloudPort};
  return Scan(answer, len, TakeRelay, &r) ? 1 : 0;
}
