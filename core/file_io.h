// The service's state files (identifier and status), read and written through
// their path as the integrator laid them out: symbolic links are followed (a
// state file kept on a data partition, or in RAM, through a link), an
// existing file is rewritten in place, so it keeps its mode, owner, group and
// inode, and a missing one is created.
//
// Refused is only what the kernel's fs.protected_symlinks and
// fs.protected_regular refuse, for kernels that lack them or have them off:
// in a sticky directory that every user may write (/tmp), a link that
// belongs neither to the service's user nor to the directory's owner is not
// followed, and an existing file that belongs to neither is not written.
// Nothing blocks: a FIFO, a device or a directory at the name counts as a
// file that cannot be opened.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

// fs.protected_symlinks for one link: false when the link's directory is
// sticky and world-writable and the link belongs neither to the follower nor
// to the directory's owner.
bool MayFollowLink(const struct stat& dir, const struct stat& link, uid_t follower);

// fs.protected_regular (level 1) for an existing file opened to be written
// with create semantics: false when its directory is sticky and
// world-writable and the file belongs neither to the writer nor to the
// directory's owner.
bool MayWriteExisting(const struct stat& dir, const struct stat& file, uid_t writer);

// Why the directory of the state files is not its user's alone, or nullptr
// when it is: it must belong to the user or to root, and others (group or
// the rest) may write to it only where the rules above guard its names, a
// sticky directory that every user may write (/tmp). Elsewhere another user
// could put a link to any file in place of a state file, and the service
// would write through it.
const char* WhyDirectoryIsShared(const struct stat& dir, uid_t user);

// Opens the regular file at path for reading, close-on-exec, links followed
// as above. Anything else (missing, a refused link, a FIFO, a device, a
// directory) counts as a file that cannot be opened. The descriptor, or -1.
int OpenStateFileForReading(const char* path);

// Reads up to cap bytes from fd into buf (fewer only at the end of the file).
// The number read, or -1 on an error before anything was read.
ssize_t ReadUpTo(int fd, char* buf, size_t cap);

// Whether a write must be on storage before WriteStateFile returns.
enum StateSync {
  kNoFlush,  // left to the kernel's write-back (a file rewritten often)
  kFlush,    // the file and its directory flushed (fsync): survives a power cut
};

// Writes exactly data[0..len) to the file at path, links followed as above:
// an existing regular file is truncated, then written, in place; a missing
// one is created with exactly new_mode whatever the umask (where the file
// system keeps modes). Returns 0; -1 when the file cannot be opened or
// created; -2 when truncating, writing, flushing or closing it fails.
int WriteStateFile(const char* path, const char* data, size_t len, mode_t new_mode,
                   StateSync sync);
