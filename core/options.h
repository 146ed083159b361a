// The operator's options: one record, its fields and defaults made from the
// rows of core/option_table.h. ReadOptions fills it at start-up; from then on
// it is only read. What start-up settles besides (the camera serial, the
// identifier, the relay server) is start-up's own (service/startup.cpp); it
// hands each part the narrow record of what that part reads.
#pragma once

#include "core/option_table.h"

#define KORVO_OPTION_TYPE_Int int
#define KORVO_OPTION_TYPE_Text char*
#define KORVO_OPTION_FIELD(text, kind, field, def, meaning) KORVO_OPTION_TYPE_##kind field;

struct ServiceOptions {
  KORVO_OPTIONS(KORVO_OPTION_FIELD)
};

// Fills every field with its default (each text a fresh copy).
void SetDefaultOptions(ServiceOptions* o);

// Reads "-name=value" arguments into the options, then sets the log's
// EnableDubug from enable_debug. Never fails; unknown arguments are logged
// and ignored.
void ReadOptions(int argc, char** argv, ServiceOptions* o);
