// The command line: the input is cut at zero bytes into arguments (the first
// is the program's name) and read into an options record with its defaults.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"

// The record's text fields, from the option table: a new option is fuzzed
// (and freed) without being listed here.
#define KORVO_FUZZ_TEXT_Int(field)
#define KORVO_FUZZ_TEXT_Text(field) &s->field,
#define KORVO_FUZZ_TEXT(text, kind, field, def, meaning) KORVO_FUZZ_TEXT_##kind(field)

static std::vector<char**> TextFields(ServiceOptions* s) {
  return {KORVO_OPTIONS(KORVO_FUZZ_TEXT)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back((char)data[i]);
    }
  }
  if (args.size() < 64) args.push_back(cur);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ServiceOptions s;
  SetDefaultOptions(&s);
  ReadOptions((int)args.size(), argv.data(), &s);
  for (char** t : TextFields(&s)) {
    if (*t == nullptr || strchr(*t, '"') != nullptr) abort();
    free(*t);
    *t = nullptr;
  }
  EnableDubug = 0;
  return 0;
}
