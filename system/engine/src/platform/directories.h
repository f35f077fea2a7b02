// Directories the engine writes files into (the uploads' places): whether a
// directory can take new files, and making one. Nothing is kept between
// calls: any thread.
#pragma once

#include <string>

// Any thread. True when `path` is a directory in which this process may make
// files; false, errno set (ENOTDIR when it is something else), otherwise.
bool dir_writable(const std::string& path);

// Any thread. Makes the directory `path` (mode 0755 less the process's
// umask); false, errno set (EEXIST when something is there already), when it
// was not made.
bool dir_make(const std::string& path);
