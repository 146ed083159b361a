// The command line: the input is cut at zero bytes into arguments (the first
// is the program's name) and read into an options record with its defaults.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"

static void FreeOptions(ServiceOptions* s) {
  char** texts[] = {&s->vendor,         &s->dev_key,       &s->model,
                    &s->mac_string,     &s->http_logo_text, &s->http_logo_url,
                    &s->http_reg_site,  &s->http_add_url,  &s->streams,
                    &s->ConfigDir};
  for (char** t : texts) {
    free(*t);
    *t = nullptr;
  }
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
  const char* texts[] = {s.vendor, s.dev_key, s.model, s.mac_string, s.http_logo_text,
                         s.http_logo_url, s.http_reg_site, s.http_add_url, s.streams, s.ConfigDir};
  for (const char* t : texts) {
    if (t == nullptr || strchr(t, '"') != nullptr) abort();
  }
  FreeOptions(&s);
  EnableDubug = 0;
  return 0;
}
