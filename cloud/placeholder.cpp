// Placeholders until the cloud identity is built.
#include <string.h>

#include "cloud/balancer.h"
#include "cloud/cloud_id.h"
#include "cloud/serial.h"
#include "core/text.h"

int GetUUIDEZ(char*) { return 0; }

char* GetCloudID(const char*, const char*, int*, int, char* mac_string) {
  return strlen(mac_string) >= 8 ? mac_string : CopyText("placeholder-id");
}

char* GetFsCloudID(const char*) { return CopyText(""); }
int GetMac(char*) { return 0; }
char* GetBallancerCloudID(const char*, int*) { return CopyText("placeholder-id"); }
int GetCloudServerAndPort(const char*, int*, const char*, char**, int*, const char*,
                          const char*) {
  return 0;
}
