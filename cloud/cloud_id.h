// The device's cloud identifier: from the hardware address of "eth0", from a
// given text (mac_string), or from the identifier file "cloud.id" in
// ConfigDir; when none is usable (8 to 50 characters), a new one from the
// balancer, which is then stored in the identifier file. A mac_string (or
// camera serial) that is not usable falls back on the identifier file, so
// that the identifier once given stays the device's at every start. When the
// file comes to hold a usable identifier while the new one cannot be stored
// yet (a data partition mounted late), that stored one is used and the file
// is not written.
//
// The identifier file holds the identifier followed by one "\n". The reader
// keeps the bytes before the first CR, LF or zero byte (of at most the first
// 64 bytes read), so a stored identifier reads back identical; a file with
// none of them (older firmware's form: the bare identifier) reads as that
// firmware read it, every byte but the last; it is not written back. The
// file is read and written through its path as the integrator laid it out
// (core/file_io.h: links followed, rewritten in place), and a stored
// identifier is on storage before GetCloudID returns.
#pragma once

#include "core/netio.h"

// Settles the device's cloud identifier; returns only with one (a text the
// caller owns, or mac_string itself when that is used as given), or null when
// the hardware address is needed and cannot be read (after "exit!": start-up
// then ends with status 1).
// Pauses at pace: between tries of the file, the balancer's retries, and 5 s
// between tries to store a new identifier.
char* GetCloudID(const char* ConfigDir, const char* APIServer, int APIPort, int enable_mac,
                 char* mac_string, Pace pace);

// The identifier read from the identifier file, or "" (a new text either way).
// Tries to open the file 10 times, 1 s apart at pace.
char* GetFsCloudID(const char* ConfigDir, Pace pace);

// Formats the hardware address of "eth0" into mac (18 bytes) as
// "xx:xx:xx:xx:xx:xx". 1 on success, else 0.
int GetMac(char* mac);
