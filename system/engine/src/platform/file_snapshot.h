// Private copies of files that other processes may rewrite, truncate or
// replace while we still read them: taken once, then read for as long as
// needed without ever seeing another state of the file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/unique_fd.h"

// What tells one state of a file from another: which file it is, its length,
// and when its contents and its inode last changed.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

// The identity of the open file `fd`, or of the file `path` names now. False
// (errno set) when it cannot be read.
bool file_identity_of(int fd, FileIdentity& out);
bool file_identity_at(const std::string& path, FileIdentity& out);

bool file_identity_equal(const FileIdentity& a, const FileIdentity& b);

enum class SnapshotOutcome {
    Taken,     // the copy holds the file as it was from start to end of the copy
    Changed,   // the file changed while it was copied: no copy
    Unplaced,  // no copy in `copyDir` (no such directory, no room in it, a failed write...): `why`
               // says why; another place may do
    Failed,    // the file itself cannot be copied (not a regular file, too large, unreadable): `why`
};

struct FileSnapshot {
    UniqueFd fd;          // the copy: an anonymous file, open for reading and writing
    FileIdentity source;  // the file it was taken from, as it was then
    bool cloned = false;  // shares the source's blocks (no bytes copied)
};

// Any thread. Copies the file open at `source` (read from offset 0 to its
// end, at most `most` bytes) into a new anonymous file. Where the file system
// can, the copy is a clone made in `cloneDir` (which must be on the source's
// file system; empty for none): no bytes move and no space is taken until one
// side changes. Otherwise the bytes are copied, in the kernel where it can,
// into a new anonymous file in `copyDir`, when its file system has room for
// the whole file. The source's identity before and after the copy must
// agree, or the outcome is Changed.
SnapshotOutcome file_snapshot(int source, const std::string& cloneDir, const std::string& copyDir, uint64_t most,
                              FileSnapshot& out, std::string& why);

// The directory part of `path` ("." when it has none).
std::string file_directory_of(const std::string& path);
