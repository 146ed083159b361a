#include "status/status_doc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/file_io.h"
#include "core/format.h"
#include "core/netio.h"
#include "defaults.h"
#include "core/text_out.h"

char JsonTable[kJsonSize];
char JsonComp[kJsonSize];
char JsonServe[kJsonSize];

static const char kOpening[] = "{\"chanels\": [\r\n";
static const char kBetween[] = ",\r\n";
static const char kClosing[] = "\r\n]}";

// One quoted member: "name":"value" with the value escaped, no comma.
static void Member(TextOut* t, const char* name, const char* value) {
  TextPuts(t, "\"");
  TextPuts(t, name);
  TextPuts(t, "\":\"");
  JsonEscape(t, value);
  TextPuts(t, "\"");
}

static void AppendRow(TextOut* t, const ChannelInfo* ch) {
  int n = ch->index + 1;
  // One read: the row shows the host and port of one published address.
  const RelayAddress* relay = ch->shared->relay.load();
  char status[2] = {ch->status.load(std::memory_order_relaxed), '\0'};
  TextPuts(t, "{\"chanel\":\"");
  TextInt(t, n);
  TextPuts(t, "\",");
  Member(t, "real_chanel", ch->path);
  TextPuts(t, ",\"cloud_id\":\"");
  JsonEscape(t, ch->shared->cloudId);
  TextPuts(t, "/");
  TextInt(t, n);
  TextPuts(t, "\",");
  Member(t, "camera_login", ch->login);
  TextPuts(t, ",");
  Member(t, "camera_password", ch->password);
  TextPuts(t, ",");
  Member(t, "cloud_server", relay->host);
  TextPuts(t, ",\"cloud_port\":\"");
  TextInt(t, relay->port);
  TextPuts(t, "\",\"cloud_url\":\"rtsp://");
  JsonEscape(t, ch->login);
  TextPuts(t, ":");
  JsonEscape(t, ch->password);
  TextPuts(t, "@");
  JsonEscape(t, relay->host);
  TextPuts(t, ":");
  TextInt(t, relay->port);
  TextPuts(t, "/");
  JsonEscape(t, ch->shared->cloudId);
  TextPuts(t, "/");
  TextInt(t, n);
  TextPuts(t, "\",");
  Member(t, "status", status);
  TextPuts(t, "}");
}

char* getJsonString(const ChannelInfo* table, int channel_count, char* out) {
  TextOut t;
  // The closing always has room: rows are added only while it still fits.
  TextStart(&t, out, kJsonSize - (sizeof kClosing - 1), true);
  for (int i = 0; i < channel_count; ++i) {
    size_t before = t.len;
    TextPuts(&t, i == 0 ? kOpening : kBetween);
    AppendRow(&t, &table[i]);
    if (t.cut) {
      // A row that does not fit whole ends the document with the rows before it.
      TextRewind(&t, before);
      if (i == 0) TextPuts(&t, kOpening);
      break;
    }
  }
  if (channel_count > 0) {
    t.cap = kJsonSize;
    TextPuts(&t, kClosing);
  }
  return out;
}

void StatusFilePath(const char* dir, char* out, size_t cap) {
  if (dir != nullptr && dir[0] != '\0') {
    Format(out, cap, "%s/status.cloud", dir);
  } else {
    Format(out, cap, "status.cloud");
  }
}

int WriteStatusFile(const char* path, const char* doc) {
  // Rewritten in place at every change: a link to a copy in RAM stays a link,
  // an existing file keeps its mode and group for its readers. A new file
  // is readable by its owner only: the document holds camera passwords.
  return WriteStateFile(path, doc, strlen(doc), 0600, kNoFlush);
}

namespace {

// Checks that *p starts a JSON text of the kind the service writes (objects,
// arrays and strings, nothing else), nested at most kDepth deep, and moves
// *p past it. Every "status" member's value must be a string of one
// character, which becomes "0" in place.
const int kDepth = 8;

void SkipBlanks(char** p) {
  while (**p == ' ' || **p == '\t' || **p == '\r' || **p == '\n') ++*p;
}

// A string at *p: its content in [*begin, *end), *p past its closing quote.
bool String(char** p, char** begin, char** end) {
  if (**p != '"') return false;
  char* s = *p + 1;
  *begin = s;
  for (; *s != '"'; ++s) {
    if ((unsigned char)*s < 0x20) return false;  // the text's end as well
    if (*s != '\\') continue;
    ++s;
    if (*s == 'u') {
      for (int i = 1; i <= 4; ++i)
        if (strchr("0123456789abcdefABCDEF", s[i]) == nullptr || s[i] == '\0') return false;
      s += 4;
    } else if (*s == '\0' || strchr("\"\\/bfnrt", *s) == nullptr) {
      return false;
    }
  }
  *end = s;
  *p = s + 1;
  return true;
}

bool Value(char** p, int depth);

// The members of an object, or the elements of an array, up to its closing
// bracket; *p just past the opening one.
bool Members(char** p, int depth, bool object) {
  char close = object ? '}' : ']';
  SkipBlanks(p);
  if (**p == close) {
    ++*p;
    return true;
  }
  for (;;) {
    SkipBlanks(p);
    char *begin = nullptr, *end = nullptr;
    bool status = false;
    if (object) {
      if (!String(p, &begin, &end)) return false;
      status = end - begin == 6 && memcmp(begin, "status", 6) == 0;
      SkipBlanks(p);
      if (**p != ':') return false;
      ++*p;
      SkipBlanks(p);
    }
    if (status) {
      if (!String(p, &begin, &end) || end - begin != 1) return false;
      *begin = '0';
    } else if (!Value(p, depth + 1)) {
      return false;
    }
    SkipBlanks(p);
    if (**p == close) {
      ++*p;
      return true;
    }
    if (**p != ',') return false;
    ++*p;
  }
}

bool Value(char** p, int depth) {
  if (depth > kDepth) return false;
  SkipBlanks(p);
  char *begin, *end;
  if (**p == '"') return String(p, &begin, &end);
  if (**p != '{' && **p != '[') return false;
  bool object = **p == '{';
  ++*p;
  return Members(p, depth, object);
}

}  // namespace

bool ClearStatuses(char* doc) {
  char* p = doc;
  SkipBlanks(&p);
  if (*p != '{' || !Value(&p, 0)) return false;
  SkipBlanks(&p);
  return *p == '\0';
}

const char kNoChannelsDocument[] = "{\"chanels\": [\r\n\r\n]}";

void ClearStatusFile(const char* path) {
  int fd = OpenStateFileForReading(path);
  if (fd < 0) return;  // missing: left to the first sample
  char* doc = (char*)malloc(kJsonSize + 1);
  ssize_t got = doc != nullptr ? ReadUpTo(fd, doc, kJsonSize) : -1;
  CloseFd(&fd);
  // A document of the service's is at most kJsonSize - 1 bytes, with no
  // zero byte in it; anything else is not one.
  bool ours = got > 0 && (size_t)got < kJsonSize && memchr(doc, '\0', (size_t)got) == nullptr;
  if (ours) {
    doc[got] = '\0';
    ours = ClearStatuses(doc);
  }
  (void)WriteStatusFile(path, ours ? doc : kNoChannelsDocument);
  free(doc);
}

void* StatusSave(void* arg) {
  const StatusSaveJob* job = (const StatusSaveJob*)arg;
  char path[256];
  StatusFilePath(job->dir, path, sizeof path);
  for (;;) {
    getJsonString(job->table, job->channel_count, JsonTable);
    // Only a document that reached the file whole counts as written; after a
    // failed open, write or close the next cycle tries again.
    if (strcmp(JsonTable, JsonComp) != 0 && WriteStatusFile(path, JsonTable) == 0) {
      memcpy(JsonComp, JsonTable, strlen(JsonTable) + 1);
    }
    Pause(job->pace, KORVO_STATUS_PERIOD);
  }
  return nullptr;
}
