// The release package's file as a download reads it, and whether the file
// still holds the bytes the download opened. The bytes are taken once per
// open: a clone beside the file where its file system can, else a copy in
// the temporary directory, else (no such directory, no room in it) a copy
// beside the file, else the file itself, read in place. Whether the file
// still holds them is told by its identity (which file, its length, its
// times) while that has not moved, else by the bytes' digest: a chmod and
// back, a hard link, a touch or the same bytes written back move the
// identity, not the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/file_snapshot.h"
#include "platform/unique_fd.h"

using PackageDigest = std::array<uint8_t, 32>;

// Bytes of a file: the file as it was when they were read, and their digest.
struct PackageBytes {
    FileIdentity identity;
    PackageDigest digest{};
};

struct PackageFile {
    UniqueFd fd;           // what the archive reads: the copy, or the file itself
    bool inPlace = false;  // `fd` is the file itself: read at offsets only, never mapped
    PackageBytes bytes;    // what `fd` holds
};

enum class PackageTake {
    Taken,
    Other,   // the file no longer holds the expected bytes; nothing taken, no line
    Failed,  // nothing taken, after the line saying why
};

// Worker pool. Takes the bytes of the file at `path` (at most `most`) into
// `out`, with a line saying so when they cannot be copied where they usually
// are. With `expected`, only the same bytes are taken; `out` then has the
// identity the file has now.
PackageTake package_file_take(const std::string& path, uint64_t most, const PackageBytes* expected,
                              PackageFile& out);

// Any thread. Whether the open file `fd` holds `bytes` now: at once while
// its identity has not moved, else by the digest of what it holds, and then
// `bytes` takes the identity it has now. False as well when it cannot be read.
bool package_file_holds(int fd, PackageBytes& bytes);

// Any thread. The digest of the first `size` bytes of the open file `fd`,
// read at their offsets by a few threads at once. False (errno set) when
// they cannot all be read.
bool package_digest_of(int fd, uint64_t size, PackageDigest& out);
