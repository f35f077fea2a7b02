// The sparse container as the sparse library writes and reads it: its header
// and chunk layout, and the CRC-32 it keeps over the expanded image.
#pragma once

#include <cstdint>

#include "base/byte_order.h"

namespace sparse_format {

constexpr uint32_t kMagic = 0xed26ff3a;
constexpr uint16_t kMajorVersion = 1;
constexpr uint16_t kFileHeaderSize = 28;
constexpr uint16_t kChunkHeaderSize = 12;
constexpr uint16_t kChunkRaw = 0xCAC1;
constexpr uint16_t kChunkFill = 0xCAC2;
constexpr uint16_t kChunkDontCare = 0xCAC3;
constexpr uint16_t kChunkCrc32 = 0xCAC4;

// What a piece that the sparse library cuts holds besides its blocks: the
// file header, a skip chunk before the data, the data chunk's header and the
// CRC chunk. A piece limit below one block plus this gives the library no
// room to cut, and its resparse then loops for ever.
constexpr uint32_t kPieceOverhead = kFileHeaderSize + 3 * kChunkHeaderSize + 4;

// The largest block size the library takes: it sizes its block buffers
// through a signed int, and 2 GiB or more fails its allocation.
constexpr uint32_t kMaxBlockSize = 0x7FFFFFFC;

using ::le16;
using ::le32;
inline void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// `crc` continued over `length` bytes of the 4-byte `pattern` repeated: a
// fill chunk's value, or zeros for a hole.
uint32_t crc_of_pattern(uint32_t crc, const uint8_t pattern[4], uint64_t length);

}  // namespace sparse_format
