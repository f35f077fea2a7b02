// Reading and writing open files through their descriptors: opening a file
// for reading or for writing from its start, whole buffers at the current
// position or at a given offset, moving the position, cutting a file to a
// length, a second descriptor of an open file, and writing a file through to
// its device. Each call retries what a signal interrupted and keeps no state
// of its own, so any thread may use them on descriptors it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

// Any thread. `path` open for reading (close-on-exec); `nonblocking` so that
// a FIFO cannot stall the open or a read. Invalid, errno set, on failure.
UniqueFd fd_open_read(const std::string& path, bool nonblocking = false);

// Any thread. `path` open for writing from its start (close-on-exec): made
// when missing (mode 0644 less the process's umask), emptied when not.
// Invalid, errno set, on failure.
UniqueFd fd_open_write(const std::string& path);

// Any thread. Writes all `length` bytes at the current position; false
// (errno set, EIO for a write that took nothing) when some were not written.
bool fd_write_all(int fd, const void* data, size_t length);

// Any thread. Writes all `length` bytes at offset `at`, the position left
// alone; false (errno set, EIO for a write that took nothing) when some were
// not written.
bool fd_write_all_at(int fd, const void* data, size_t length, uint64_t at);

// Any thread. Reads from the current position until `length` bytes are in or
// the file ends: the count read, or -1 (errno set) on an error.
int64_t fd_read_up_to(int fd, void* out, size_t length);

// Any thread. One read of up to `length` bytes at the current position: what
// a non-blocking descriptor has now. The count, 0 at the end of the file, or
// -1 (errno set; EAGAIN when a non-blocking descriptor has nothing yet).
int64_t fd_read_some(int fd, void* out, size_t length);

// Any thread. One write of up to `length` bytes: what a non-blocking
// descriptor takes now. The count, or -1 (errno set; EAGAIN when it takes
// nothing yet).
int64_t fd_write_some(int fd, const void* data, size_t length);

// Any thread. One read of up to `length` bytes at offset `at`, the position
// left alone: the count (0 at the end of the file), or -1 (errno set).
int64_t fd_read_at(int fd, uint64_t at, void* out, size_t length);

// Any thread. Exactly `length` bytes at offset `at`, the position left alone;
// false on an error or when the file ends before them.
bool fd_read_exact_at(int fd, uint64_t at, void* out, size_t length);

// Any thread. Moves the position to `at` bytes from the start.
bool fd_seek(int fd, uint64_t at);

// Any thread. Cuts the file to `length` bytes, or extends it with zeros.
bool fd_truncate(int fd, uint64_t length);

// Any thread. A second descriptor of the same open file (close-on-exec),
// sharing its position; invalid, errno set, on failure. It takes the lowest
// free number, as every new descriptor does.
UniqueFd fd_duplicate(int fd);

// Any thread. Writes the file's data and size through to its device.
bool fd_sync(int fd);
