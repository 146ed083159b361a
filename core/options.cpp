#include <stdlib.h>
#include <string.h>

#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "defaults.h"

void SetDefaultSettings(ServiceSettings* s) {
  s->APIPort = KORVO_DEFAULT_API_PORT;
  s->APIServer = CopyText(KORVO_DEFAULT_API_SERVER);
  s->vendor = CopyText(KORVO_DEFAULT_VENDOR);
  s->dev_key = CopyText(KORVO_DEFAULT_DEV_KEY);
  s->model = CopyText("");
  s->enable_http = 1;
  s->http_disable_add = 0;
  s->http_camera_mode = 1;
  s->http_port = KORVO_DEFAULT_HTTP_PORT;
  s->sleep = KORVO_DEFAULT_SLEEP;
  s->enable_ezviz = 0;
  s->enable_mac = 1;
  s->mac_string = CopyText("");
  s->http_logo_text = CopyText(KORVO_DEFAULT_LOGO_TEXT);
  s->http_logo_url = CopyText("");
  s->http_reg_site = CopyText(KORVO_DEFAULT_REG_SITE);
  s->http_add_url = CopyText(KORVO_DEFAULT_ADD_URL);
  s->CloudPort = KORVO_DEFAULT_CLOUD_PORT;
  s->CloudServer = CopyText(KORVO_DEFAULT_CLOUD_SERVER);
  s->streams = CopyText(KORVO_DEFAULT_STREAMS);
  s->ConfigDir = CopyText("");
  s->CloudID = nullptr;
}

namespace {
enum OptKind { kInt, kText };
struct OptEntry {
  const char* text;
  OptKind kind;
  int* int_field;
  char** text_field;
};
}  // namespace

void ReadOptions(int argc, char** argv, ServiceSettings* s) {
  // Table order matters: the first entry found anywhere in an argument wins.
  const OptEntry table[] = {
      {"-http_disable_add=", kInt, &s->http_disable_add, nullptr},
      {"-enable_http=", kInt, &s->enable_http, nullptr},
      {"-enable_ezviz=", kInt, &s->enable_ezviz, nullptr},
      {"-enable_debug=", kInt, &EnableDubug, nullptr},
      {"-enable_mac=", kInt, &s->enable_mac, nullptr},
      {"-http_port=", kInt, &s->http_port, nullptr},
      {"-sleep=", kInt, &s->sleep, nullptr},
      {"-http_reg_site=", kText, nullptr, &s->http_reg_site},
      {"-http_add_url=", kText, nullptr, &s->http_add_url},
      {"-mac_string=", kText, nullptr, &s->mac_string},
      {"-http_camera_mode=", kInt, &s->http_camera_mode, nullptr},
      {"-model=", kText, nullptr, &s->model},
      {"-vendor=", kText, nullptr, &s->vendor},
      {"-http_logo_text=", kText, nullptr, &s->http_logo_text},
      {"-http_logo_url=", kText, nullptr, &s->http_logo_url},
      {"-config_dir=", kText, nullptr, &s->ConfigDir},
      {"-dev_key=", kText, nullptr, &s->dev_key},
      {"-streams=", kText, nullptr, &s->streams},
  };
  for (int p = 0; p < argc; ++p) {
    const char* arg = argv[p];
    const OptEntry* hit = nullptr;
    for (const OptEntry& e : table) {
      if (strstr(arg, e.text) != nullptr) {
        hit = &e;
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
    if (hit->kind == kInt) {
      *hit->int_field = LeadingNumber(value);
      free(value);
    } else {
      removeChar(value, '"');
      // Earlier values may still be referenced by nobody; settings are set once,
      // before any reader exists, so releasing the replaced text is safe.
      free(*hit->text_field);
      *hit->text_field = value;
    }
  }
}
