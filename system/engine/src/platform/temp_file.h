// Temporary files: anonymous ones that vanish when their last descriptor
// closes, and named ones made beside an output, which take the output's name
// once complete or are removed. Nothing is kept between calls.
#pragma once

#include <string>
#include <vector>

#include "platform/unique_fd.h"

// Any thread. The system's temporary directory ($TMPDIR or /tmp); empty when
// it is not a usable directory.
std::string temp_dir_path();

// Any thread. The directory $TMPDIR names (or /tmp), whether or not it is
// one: for lines that say which directory would not do.
std::string temp_dir_named();

// Any thread. A new file that lives in memory alone, empty, open for reading
// and writing; `name` shows only in the process's descriptor list. Pages
// never written take no memory. -1 (errno set) on failure.
int temp_file_open_in_memory(const char* name);

// Any thread. A new temporary file in `dir`, open for reading and writing,
// without a name (O_TMPFILE, or a "<prefix>XXXXXX" file unlinked at once). -1
// on failure.
int temp_file_open_anonymous(const std::string& dir, const char* prefix);

// Any thread. A new file named `prefix` and six characters that make the name
// unused, created for this process alone (mode 0600), open for reading and
// writing (close-on-exec); `path` gets its name. Invalid, errno set, on
// failure.
UniqueFd temp_file_create_named(const std::string& prefix, std::string& path);

// Any thread. For a maker of named temporaries "<prefix>XXXXXX" (and of
// "<prefix>XXXXXX.XXXXXX", one made beside such a file): removes the
// regular files of exactly those names in the prefix's directory that this
// user's processes left when they were killed (empty, or a zip archive),
// and returns a lock on the directory that the caller holds while it makes
// and uses its own. The removal happens only while no other holder has such
// a lock there, so a maker that is running keeps its files. `removed` gets
// the names removed. A directory that cannot be locked is not swept, and an
// invalid descriptor is returned.
UniqueFd temp_file_sweep_and_hold(const std::string& prefix, std::vector<std::string>& removed);

// Any thread. Gives the open file the permissions that a file created now
// would get (0666 less the process's umask), for a temporary file that will
// take the name of an output: it then looks as if the output had been
// created directly.
bool temp_file_set_creation_mode(int fd);

// Any thread. Removes the name `path` (the file goes once nothing holds it
// open).
bool temp_file_remove(const std::string& path);

// Any thread. `length` bytes of `data` as the whole content of `path`:
// written beside it under a name of its own, which takes the name `path`
// only once complete. The name never holds a partial file; a failure
// (errno set) leaves no temporary behind and `path` as it was.
bool temp_file_write_whole(const std::string& path, const void* data, size_t length);
