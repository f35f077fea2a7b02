// A walk over the regular files of a directory tree, for reading a
// configuration directory: every file below a root, in the order the file
// system lists them, symbolic links not followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum class WalkNext { Continue, Stop };

// A regular file met by the walk: its path (the root, then the names below
// it), where its own name starts in that path, and its size.
using DirWalkVisit = std::function<WalkNext(const char* path, size_t nameAt, uint64_t size)>;

// Any thread, one walk at a time per thread (the visit may not start another).
// Calls `visit` for every regular file below `root`; true when the whole tree
// was walked, false when `root` could not be walked or a visit said Stop.
bool dir_walk_regular_files(const std::string& root, const DirWalkVisit& visit);
