// What a file is, asked of the file system: whether something exists at a
// path, and of an open file whether it is a regular file, its size and when
// its contents last changed. Nothing is kept between calls: any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct FileFacts {
    bool regular = false;  // a regular file (not a directory, device, FIFO...)
    uint64_t size = 0;     // in bytes
    time_t modified = 0;   // when its contents last changed, in seconds
};

// Any thread. The facts of the open file `fd`; false (errno set) when they
// cannot be read.
bool file_facts_of(int fd, FileFacts& out);

// Any thread. True when `path` names anything (a dangling symbolic link
// names nothing).
bool file_exists(const std::string& path);
