#pragma once

// Asks the balancer for a new device identifier; retries until it has one.
char* GetBallancerCloudID(const char* APIServer, int* APIPort);

// Asks the balancer for the relay server; updates CloudServer and CloudPort in
// place. Retries until the answer is usable. Always returns 0.
int GetCloudServerAndPort(const char* APIServer, int* APIPort, const char* CloudID,
                          char** CloudServer, int* CloudPort, const char* vendor,
                          const char* model);
