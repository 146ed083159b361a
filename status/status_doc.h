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

// Makes doc, a status document as an earlier run wrote it, claim no channel
// registered: every "status" value becomes "0", in place, so the text keeps
// its length. True when doc is a whole JSON text of objects, arrays and
// strings (what the service writes) whose every "status" value is one
// character; false otherwise (doc is then partly changed and not to be used).
bool ClearStatuses(char* doc);

// The status document of a table with no rows ({"chanels": []}, as the
// service lays it out): what an old status file that is no such document
// becomes at start.
extern const char kNoChannelsDocument[];

// At start, before the first sample: the status file at path, when one is
// there, rewritten in place (WriteStatusFile) to claim no channel registered.
// The document it holds with every status "0"; kNoChannelsDocument when it
// holds none (empty, cut, not JSON, over kJsonSize - 1 bytes). A missing file
// is left to the first sample.
void ClearStatusFile(const char* path);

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
