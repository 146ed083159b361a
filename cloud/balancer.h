// The balancer client: the two questions the service asks the cloud's API
// server at APIServer:APIPort during start-up (and the relay-server one
// again, an attempt at a time, when the relay server has been unusable for
// long). Each attempt is one TCP connection with one HTTP/1.1 request and a
// single receive of the answer; neither start-up question gives up until the
// balancer answers usably.
#pragma once

#include <stddef.h>

#include "core/netio.h"

// Asks the balancer for a new device identifier; retries until it has a
// usable one (UsableCloudID). One outside the rule is logged (debug, the
// bad-length line under GetCloudID) and asked again. Returns a new text
// owned by the caller.
// Pauses at pace: 5 s after a failed connect or an answer without a usable
// identifier, 1 s when no socket can be made; each drawn and, after a few
// failures in a row, backed off as core/retry.h says.
char* GetBallancerCloudID(const char* APIServer, int APIPort, Pace pace);

// The identifier rule: from 8 to 50 characters, both bounds included.
bool UsableCloudID(const char* id);

// Asks the balancer for the relay server; updates CloudServer (a new text; the
// previous one is not released) and CloudPort in place. Retries until the
// answer is usable. Always returns 0. Pauses at pace: 10 s after a failed
// connect, 5 s after any other failed attempt; drawn and backed off as
// core/retry.h says.
int GetCloudServerAndPort(const char* APIServer, int APIPort, const char* CloudID,
                          char** CloudServer, int* CloudPort, const char* vendor,
                          const char* model, Pace pace);

// One attempt of GetCloudServerAndPort's, without its pauses: true when the
// balancer answered usably (CloudServer and CloudPort then updated as
// there), false after any failure (told as there). Blocks no longer than the
// attempt's connect, send and receive timeouts of 2 s each.
bool AskCloudServerOnce(const char* APIServer, int APIPort, const char* CloudID,
                        char** CloudServer, int* CloudPort, const char* vendor,
                        const char* model);

// Size of the request buffer: a request is cut after its 511th character.
enum { kBalancerRequestSize = 512 };

// A new text: value with every byte that could change the request's structure
// (blank, control characters, '%', '#', '?', '&', bytes above 127) written as
// %XX. Any other byte is kept as it is, so ordinary values are unchanged.
char* EncodeRequestValue(const char* value);

// Format the requests into out (kBalancerRequestSize bytes). Return the number
// of bytes to send.
size_t FormatUuidRequest(char* out, const char* APIServer);
size_t FormatServerRequest(char* out, const char* APIServer, const char* CloudID,
                           const char* vendor, const char* model);
