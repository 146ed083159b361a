// Placeholders until the status subsystem is built.
#include "core/netio.h"
#include "status/http_server.h"
#include "status/status_doc.h"

void* StatusSave(void*) {
  for (;;) SleepSeconds(5);
}

void RunHttpServer(const ServiceSettings*) {
  for (;;) SleepSeconds(50);
}
