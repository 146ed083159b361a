// What the local HTTP server and its pages answer with: the operator's
// settings they read and the channel table. One record, passed whole.
#pragma once

#include "channel/channel_types.h"

// The options the server and the pages read, each as (kind, field): the
// field keeps its option's name (core/option_table.h), and start-up copies
// every one listed here from the options record. An option for the pages is
// one line here, read from the job where it is used.
#define KORVO_HTTP_OPTIONS(X) \
  X(Int, http_port)           \
  X(Int, http_disable_add)    \
  X(Int, http_camera_mode)    \
  X(Text, http_logo_text)     \
  X(Text, http_reg_site)      \
  X(Text, http_logo_url)      \
  X(Text, http_add_url)

#define KORVO_JOB_TYPE_Int int
#define KORVO_JOB_TYPE_Text const char*
#define KORVO_JOB_FIELD(kind, field) KORVO_JOB_TYPE_##kind field;

// Made by start-up once, then only read, for as long as the server runs.
struct HttpServerJob {
  KORVO_HTTP_OPTIONS(KORVO_JOB_FIELD)
  const ChannelInfo* table;
  int channel_count;
};
