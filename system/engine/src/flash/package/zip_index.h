// What the zip library needs of an archive read in place, kept apart from
// the file. The library maps an archive's central directory from its file,
// and a file that someone cuts shorter under that mapping kills the process
// (SIGBUS). So the library is opened on an index instead: a file in memory
// as long as the archive that holds only its end records, its central
// directory and its members' local headers, at their offsets; the rest reads
// as zeros and takes no memory. Lookups run on the index; members' data is
// read from the file itself, at their offsets (zip_extract's `dataFd`).
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

// Any thread. The index of the archive in the open file `fd`, which is
// `size` bytes long. Invalid (with `why`) when it cannot be made; an archive
// whose records do not hold together gives an index that the library
// refuses as it would refuse the file.
UniqueFd zip_index_of(int fd, uint64_t size, std::string& why);
