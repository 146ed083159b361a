#include "core/options.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "core/log.h"
#include "core/text.h"
#include "defaults.h"

namespace {

// One row of core/option_table.h as the service needs it: the meaning is
// left out.
struct OptionRow {
  const char* text;
  bool is_text;
  unsigned short offset;  // of the field in ServiceOptions
  int int_default;
  const char* text_default;
};

#define KORVO_ROW_Int(text, field, def) {text, false, offsetof(ServiceOptions, field), def, nullptr},
#define KORVO_ROW_Text(text, field, def) {text, true, offsetof(ServiceOptions, field), 0, def},
#define KORVO_ROW(text, kind, field, def, meaning) KORVO_ROW_##kind(text, field, def)

const OptionRow kRows[] = {KORVO_OPTIONS(KORVO_ROW)};

int* IntField(ServiceOptions* o, const OptionRow& r) { return (int*)((char*)o + r.offset); }
char** TextField(ServiceOptions* o, const OptionRow& r) { return (char**)((char*)o + r.offset); }

}  // namespace

void SetDefaultOptions(ServiceOptions* o) {
  for (const OptionRow& r : kRows) {
    if (r.is_text) {
      *TextField(o, r) = CopyText(r.text_default);
    } else {
      *IntField(o, r) = r.int_default;
    }
  }
}

void ReadOptions(int argc, char** argv, ServiceOptions* o) {
  for (int p = 0; p < argc; ++p) {
    const char* arg = argv[p];
    const OptionRow* hit = nullptr;
    for (const OptionRow& r : kRows) {
      if (strstr(arg, r.text) != nullptr) {
        hit = &r;
        break;
      }
    }
    if (hit == nullptr) {
      if (p != 0) KLOG_AS("main", "arg not support options %s\n", arg);
      continue;
    }
    size_t skip = strlen(hit->text);
    char* value = substring(arg, skip, strlen(arg) - skip);
    if (value == nullptr) value = CopyText("");  // nothing after the option text
    if (!hit->is_text) {
      *IntField(o, *hit) = LeadingNumber(value);
      free(value);
    } else {
      removeChar(value, '"');
      // Options are read once, before any reader exists, so releasing the
      // replaced text is safe.
      char** field = TextField(o, *hit);
      free(*field);
      *field = value;
    }
  }
  EnableDubug = o->enable_debug;
}
