// Sparse containers written by hand for tests: the file header of 4096-byte
// blocks and chunks of each type, with no checksum chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sparse_test {

inline std::string le(uint32_t v, int bytes) {
    std::string b;
    for (int i = 0; i < bytes; ++i) b += static_cast<char>(v >> (8 * i));
    return b;
}

// A chunk: 0xCAC1 raw (data: its blocks), 0xCAC2 fill (data: 4 bytes),
// 0xCAC3 don't care (no data).
inline std::string chunk(uint16_t type, uint32_t blocks, const std::string& data) {
    return le(type, 2) + le(0, 2) + le(blocks, 4) + le(static_cast<uint32_t>(12 + data.size()), 4) + data;
}

// A container of `blocks` 4096-byte blocks made of `chunks`.
inline std::string container(uint32_t blocks, const std::vector<std::string>& chunks) {
    std::string b = le(0xED26FF3A, 4) + le(1, 2) + le(0, 2) + le(28, 2) + le(12, 2) + le(4096, 4) + le(blocks, 4) +
                    le(static_cast<uint32_t>(chunks.size()), 4) + le(0, 4);
    for (const std::string& c : chunks) b += c;
    return b;
}

}  // namespace sparse_test
