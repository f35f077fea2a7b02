// A window of an open file mapped read-only into memory, for reading large
// files in place. One thread at a time maps and unmaps a FileMap; while it is
// mapped, any number of threads may read its bytes. The mapping is private:
// bytes another process writes into the file afterwards may or may not show,
// and a file cut shorter under it faults, so map files this process alone
// writes, or copies of them.
#pragma once

#include <cstddef>
#include <cstdint>

class FileMap {
public:
    FileMap() = default;
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    ~FileMap() { reset(); }

    // The owning thread. Maps `length` bytes from `offset` of the open file
    // `fd` (any offset; the descriptor may be closed afterwards). False,
    // errno set, when it cannot be mapped; an empty window maps nothing and
    // fails.
    bool map(int fd, uint64_t offset, uint64_t length);
    // Any thread while mapped. The window's first byte, null when nothing is
    // mapped, and its length.
    const uint8_t* data() const { return data_; }
    uint64_t size() const { return length_; }
    // The owning thread, once no thread reads the bytes any more. Unmaps the
    // window, if any.
    void reset();

private:
    void* base_ = nullptr;  // the mapping, from a page boundary
    size_t mapped_ = 0;
    const uint8_t* data_ = nullptr;
    uint64_t length_ = 0;
};
