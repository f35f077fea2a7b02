// The stand-in the zip library opens for an archive read in place: its end
// record, central directory and local headers at their offsets, zeros else.
#include "flash/package/zip_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "flash/package/zip_entry.h"
#include "platform/fd_io.h"
#include "platform/temp_file.h"

namespace {

constexpr uint64_t kEndReach = 22 + 0xFFFF;  // an end record and the longest comment

// Bytes of the file carried into the index at the same offsets.
class Carry {
public:
    Carry(int from, int to, uint64_t size) : from_(from), to_(to), size_(size) {}
    // Up to `length` bytes at `at` (what of them lies inside the file), kept
    // in `out`. False (errno set) when the file cannot be read or the index
    // written.
    bool bytes(uint64_t at, uint64_t length, std::vector<uint8_t>& out) {
        out.clear();
        if (at >= size_) return true;
        out.resize(static_cast<size_t>(std::min(length, size_ - at)));
        errno = 0;
        if (!fd_read_exact_at(from_, at, out.data(), out.size())) {
            if (errno == 0) errno = EIO;  // the file ended early: it changed
            return false;
        }
        return fd_write_all_at(to_, out.data(), out.size(), at);
    }

private:
    int from_, to_;
    uint64_t size_;
};

}  // namespace

UniqueFd zip_index_of(int fd, uint64_t size, std::string& why) {
    UniqueFd index(temp_file_open_in_memory("kelvo-zip-index"));
    if (!index.valid() || !fd_truncate(index.get(), size)) {
        why = std::string("cannot make its index: ") + strerror(errno);
        return UniqueFd();
    }
    Carry carry(fd, index.get(), size);
    std::vector<uint8_t> kept, local;
    // Where the library looks for the end record, and the directory it
    // points to (an archive without one is refused by the library).
    bool read = carry.bytes(size - std::min(size, kEndReach), kEndReach, kept);
    ZipBytes bytes;
    bytes.fd = fd;
    ZipDirectory directory;
    if (read && zip_find_directory(bytes, directory)) {
        read = carry.bytes(directory.start, directory.size, kept);
        // Each member's local header with its name and extra field: what
        // the library's lookup reads besides the directory.
        if (read)
            zip_for_each_central(bytes, directory, [&](const uint8_t* header, uint64_t) {
                uint64_t at = le32(header + 42);
                read = carry.bytes(at, kZipLocalHeaderSize, local);
                if (read && local.size() == kZipLocalHeaderSize && le32(local.data()) == kZipLocalSignature)
                    read = carry.bytes(at + kZipLocalHeaderSize, uint64_t(le16(&local[26])) + le16(&local[28]), kept);
                return read;
            });
    }
    if (!read) {
        why = std::string("cannot read it: ") + strerror(errno);
        return UniqueFd();
    }
    return index;
}
