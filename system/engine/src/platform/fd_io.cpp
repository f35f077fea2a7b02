/*
 * Thin wrappers over POSIX descriptor calls that retry what a signal interrupted, and turn partial
 * transfers into whole ones where asked. Both whole-buffer writers share one loop, write_whole,
 * which is handed either a plain write or a positioned pwrite. The exact positioned read loops
 * over fd_read_at. Each call works on a descriptor the caller owns and keeps no state of its own.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

UniqueFd fd_open_read(const std::string& path, bool nonblocking) {
    int flags = O_RDONLY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0);
    int fd;
    // An open that blocks, as on a FIFO, can be interrupted by a signal before it completes; it is
    // simply tried again.
    do fd = ::open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

UniqueFd fd_open_write(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

namespace {

// Writes all `length` bytes, `once` writing what is left (`done` bytes in)
// with one call.
template <typename Once>
bool write_whole(const void* data, size_t length, Once once) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < length;) {
        // The callback also gets how many bytes are done, so a positioned writer can move its file
        // offset by the same amount.
        ssize_t n = once(p + done, length - done, done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes zero bytes sets no errno and would loop forever, so it fails here
            // with EIO.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool fd_write_all(int fd, const void* data, size_t length) {
    return write_whole(data, length, [fd](const uint8_t* p, size_t n, size_t) { return ::write(fd, p, n); });
}

bool fd_write_all_at(int fd, const void* data, size_t length, uint64_t at) {
    return write_whole(data, length, [fd, at](const uint8_t* p, size_t n, size_t done) {
        // Example: with `at` 100 and 30 bytes already written, the next pwrite starts at offset
        // 130.
        return ::pwrite(fd, p, n, static_cast<off_t>(at + done));
    });
}

int64_t fd_read_up_to(int fd, void* out, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(out);
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::read(fd, p + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // End of file: the short count is returned, not an error.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

int64_t fd_read_some(int fd, void* out, size_t length) {
    for (;;) {
        ssize_t n = ::read(fd, out, length);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

int64_t fd_write_some(int fd, const void* data, size_t length) {
    for (;;) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

int64_t fd_read_at(int fd, uint64_t at, void* out, size_t length) {
    for (;;) {
        ssize_t n = ::pread(fd, out, length, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool fd_read_exact_at(int fd, uint64_t at, void* out, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(out);
    while (length > 0) {
        int64_t n = fd_read_at(fd, at, p, length);
        // A 0 count (the file ends before `length` bytes) fails just as an error does.
        if (n <= 0) return false;
        p += n;
        at += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool fd_seek(int fd, uint64_t at) { return ::lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0; }

bool fd_truncate(int fd, uint64_t length) {
    int rc;
    do rc = ::ftruncate(fd, static_cast<off_t>(length));
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

UniqueFd fd_duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

bool fd_sync(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}
