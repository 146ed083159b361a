#include "core/cloud_conn.h"

#include "core/log.h"
#include "defaults.h"

bool CloudSecure(CloudConn* c, const char* server, int port, std::atomic<int>* slot,
                 const char* routine) {
  TlsPins pins;
  TlsResult r = {kTlsError, 0};
  // The build checked the pins' form; a text that still fails to read
  // leaves no key pinned, so no server is taken.
  if (!ParsePins(KORVO_CLOUD_PINS, &pins)) pins.count = 0;
  c->tls = TlsConnect(c->fd, &pins, kHandshakeSec, &r);
  if (c->tls != nullptr) return true;
  c->fd = -1;  // closed by TlsConnect
  char why[48];
  TlsFailureText(r, why, sizeof why);
  KOFFLINE(slot, routine, "TLS with %s:%d failed: %s\n", server, port, why);
  return false;
}
