// The service's state files (identifier and status), read and written so that
// a planted link, a FIFO or a leftover file of another owner cannot redirect,
// block or keep them.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Opens path for reading, close-on-exec, without following a symbolic link and
// without blocking on a FIFO or device. Only a regular file is accepted:
// anything else counts as a file that cannot be opened. The descriptor, or -1.
int OpenRegularForReading(const char* path);

// Reads up to cap bytes from fd into buf (fewer only at the end of the file).
// The number read, or -1 on an error before anything was read.
ssize_t ReadUpTo(int fd, char* buf, size_t cap);

// Replaces the file at path by one holding exactly data: written into a new
// file beside it (path + ".tmp", created exclusively, never through a link,
// with exactly `mode` whatever the umask), then renamed over path, so that a
// reader sees the whole old or the whole new content. A link or FIFO at path
// is replaced, its target untouched. Returns 0; -1 when the new file cannot
// be created; -2 when writing, closing or renaming fails (it is removed then).
int ReplaceFile(const char* path, const char* data, size_t len, mode_t mode);
