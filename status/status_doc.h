// The status document: one JSON text listing every channel, and the thread
// that mirrors it into the status file.
#pragma once

#include <stddef.h>

#include "channel/channel_types.h"

// Size of every status document buffer; a document is at most kJsonSize - 1 bytes.
constexpr size_t kJsonSize = 131072;

// The status-file thread's build, and the last document it wrote. Zero-filled
// static storage: their pages are committed only when first written.
extern char JsonTable[kJsonSize];
extern char JsonComp[kJsonSize];
// The main thread's build (status answers and pages). Each thread builds in
// its own buffer so a served or saved document is always one whole build.
extern char JsonServe[kJsonSize];

// Builds the status document of table[0..channel_count-1] into out (kJsonSize bytes)
// and returns out. The empty text when there are no channels. Every value is
// written as an escaped JSON string, safe inside a script element. Rows that
// would not fit whole are left out, and the document stays well-formed.
char* getJsonString(const ChannelInfo* table, int channel_count, char* out);

// Forms the status file path from dir ("" = working directory) into out,
// cut to cap - 1 bytes.
void StatusFilePath(const char* dir, char* out, size_t cap);

// Writes doc to the status file at path (WriteStateFile): truncated, then
// written, in place, through a link; created owner-only (0600) when missing.
// Not flushed to storage. Returns 0 when written, -1 when the file could not
// be opened or created, -2 when truncating, writing or closing it failed.
int WriteStatusFile(const char* path, const char* doc);

// What the status-file thread works on: the channel_count records of table, the
// directory of the file (ConfigDir; "" is the current directory), and the
// pace of its samples (kRealPace in the service).
struct StatusSaveJob {
  const ChannelInfo* table;
  int channel_count;
  const char* dir;
  Pace pace;
};

// Body of the status-file thread; arg is a StatusSaveJob that outlives it.
// Never returns.
void* StatusSave(void* arg);
