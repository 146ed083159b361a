// The balancer's answer (one receive of at most 256 bytes, untrusted) through
// the success test and both message-scan rules. The bytes are handed in an
// exact-size buffer with no terminator, so any read past them is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cloud/message_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) size = 256;
  char* answer = (char*)malloc(size ? size : 1);
  memcpy(answer, data, size);
  (void)AnswerHasCode200(answer, size);
  char* id = ScanIdentifier(answer, size);
  if (id != nullptr) {
    if (strchr(id, '"') != nullptr || strlen(id) > size) abort();
    free(id);
  }
  static char initial[] = "127.0.0.1";
  char* server = initial;
  int port = 5511;
  int taken = ScanRelayServer(answer, size, &server, &port);
  if (taken == 0 && (server != initial || port != 5511)) abort();
  if (server != initial) {
    if (strchr(server, '.') == nullptr || strchr(server, '|') != nullptr) abort();
    free(server);
  }
  free(answer);
  return 0;
}
