/*
 * Maps a private read-only window of a file. mmap needs a page-aligned offset, so the mapping
 * starts earlier and data_ skips the lead bytes.
 */
#include "platform/file_map.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

bool FileMap::map(int fd, uint64_t offset, uint64_t length) {
    reset();
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Example, with 4096-byte pages: offset 5000 gives start 4096 and lead 904.
    const uint64_t start = offset / page * page, lead = offset - start;
    // The mapped size, lead plus length, must fit in size_t.
    if (length == 0 || length > SIZE_MAX - lead) {
        errno = EINVAL;
        return false;
    }
    const size_t mapped = static_cast<size_t>(lead + length);
    void* base = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) return false;
    base_ = base;
    mapped_ = mapped;
    data_ = static_cast<const uint8_t*>(base) + lead;
    length_ = length;
    return true;
}

void FileMap::reset() {
    if (base_) munmap(base_, mapped_);
    base_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    length_ = 0;
}
