#include "core/usage.h"

#include <string.h>
#include <unistd.h>

#include "core/format.h"
#include "core/netio.h"
#include "core/option_table.h"
#include "defaults.h"

namespace {

// One row of the table as the help shows it: the default as text.
struct UsageRow {
  const char* text;
  const char* value;  // what follows the option: N or TEXT
  bool is_text;
  int int_default;
  const char* text_default;
  const char* meaning;
};

#define KORVO_USAGE_Int(text, def, meaning) {text, "N", false, def, nullptr, meaning},
#define KORVO_USAGE_Text(text, def, meaning) {text, "TEXT", true, 0, def, meaning},
#define KORVO_USAGE(text, kind, field, def, meaning) KORVO_USAGE_##kind(text, def, meaning)

const UsageRow kUsage[] = {KORVO_OPTIONS(KORVO_USAGE)};

bool Put(const char* text, size_t len) { return WriteAll(1, text, len) == (ssize_t)len; }

// fmt takes four texts.
bool PutLine(const char* fmt, const char* a, const char* b, const char* c, const char* d) {
  char line[512];
  int n = Format(line, sizeof line, fmt, a, b, c, d);
  if (n < 0) return false;
  if (n >= (int)sizeof line) {  // a longer default: cut, the line end kept
    n = (int)sizeof line - 1;
    line[n - 1] = '\n';
  }
  return Put(line, (size_t)n);
}

bool Help() {
  static const char kHead[] =
      "usage: korvo [-name=value ...]\n"
      "Each option is one argument -name=value; the last of a name counts. Options:\n";
  if (!Put(kHead, sizeof kHead - 1)) return false;
  for (const UsageRow& r : kUsage) {
    char number[16];
    const char* def = r.text_default;
    const char* fmt = "  %s%s\n      %s (default \"%s\")\n";
    if (!r.is_text) {
      Format(number, sizeof number, "%d", r.int_default);
      def = number;
      fmt = "  %s%s\n      %s (default %s)\n";
    }
    if (!PutLine(fmt, r.text, r.value, r.meaning, def)) return false;
  }
  return true;
}

bool Version() {
  static const char kVersion[] = KORVO_VERSION_TEXT "\n";
  return Put(kVersion, sizeof kVersion - 1);
}

}  // namespace

int AnswerUsage(int argc, char** argv) {
  for (int p = 1; p < argc; ++p) {
    const char* arg = argv[p];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) return Help() ? 0 : 1;
    if (strcmp(arg, "--version") == 0) return Version() ? 0 : 1;
  }
  return -1;
}
