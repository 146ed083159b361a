#pragma once

// Settles the device's cloud identifier; returns only with one (a text the
// caller owns, or mac_string itself when that is used as given).
char* GetCloudID(const char* ConfigDir, const char* APIServer, int* APIPort, int enable_mac,
                 char* mac_string);

// The identifier read from the identifier file, or "" (a new text either way).
char* GetFsCloudID(const char* ConfigDir);

// Formats the hardware address of "eth0" into mac (18 bytes). 1 on success.
int GetMac(char* mac);
