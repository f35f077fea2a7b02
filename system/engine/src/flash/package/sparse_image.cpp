/*
 * Checks, inspects and loads sparse containers held in open files. sparse_image_check walks every
 * chunk header against the file's length and the declared block count. When a checksum chunk is
 * present, it then reads the data again to compare running CRC-32s. sparse_image_runs lists the
 * expanded extents of an already checked file. Import and plain wrapping hand the file to the
 * sparse library, serialised by one process-wide lock because the library reads through a single
 * shared buffer; both seek the descriptor to offset 0 first.
 */
#include "flash/package/sparse_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <sparse/sparse.h>
#include <zlib.h>

#include "flash/package/sparse_format.h"
#include "platform/fd_io.h"
#include "platform/file_info.h"

namespace {

using namespace sparse_format;

// Plain images are wrapped with this block size; a file whose length is not a multiple of it is
// refused.
constexpr uint64_t kPlainBlock = 4096;

// The library reads through one buffer of its own for the whole process:
// reads of two images at once would mix their bytes.
std::mutex g_library_reads;

bool fail(std::string& why, const std::string& text) {
    why = text;
    return false;
}

std::string hex32(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%08x", v);
    return text;
}

// What verify_checksums needs from the header and the structural walk: the header sizes as
// declared (which may exceed the standard ones), the block size, and where to stop.
struct Layout {
    uint64_t fileHeader;
    uint64_t chunkHeader;
    uint32_t blockSize;
    uint32_t lastCrc;  // index of the last checksum chunk
};

// Each checksum chunk must hold the CRC-32 of the image expanded up to it:
// data, fills and holes (as zeros), as the sparse library's import checks
// it with its checksums on. Runs on a container whose chunks the structural
// walk has already bounded.
bool verify_checksums(int fd, const Layout& l, std::string& why) {
    std::vector<uint8_t> buf(1 << 20);
    uint64_t at = l.fileHeader;
    uint32_t crc = 0;
    uint8_t c[kChunkHeaderSize];
    // Stops at the last checksum chunk, because chunks after it feed no comparison.
    for (uint32_t i = 0; i <= l.lastCrc; ++i) {
        if (!fd_read_exact_at(fd, at, c, sizeof c))
            return fail(why, "chunk " + std::to_string(i) + ": cannot be read");
        uint16_t type = le16(c);
        uint64_t data = uint64_t(le32(c + 4)) * l.blockSize;
        uint64_t total = le32(c + 8);
        // The body starts after the declared chunk header, which may be longer than the 12 bytes
        // read into `c`.
        uint64_t body = at + l.chunkHeader;
        // Zero-initialised so that a dont-care chunk sums as zeros through crc_of_pattern.
        uint8_t value[4] = {};
        if ((type == kChunkFill || type == kChunkCrc32) && !fd_read_exact_at(fd, body, value, sizeof value))
            return fail(why, "chunk " + std::to_string(i) + ": cannot be read");
        if (type == kChunkRaw) {
            for (uint64_t done = 0, n; done < data; done += n) {
                n = std::min<uint64_t>(data - done, buf.size());
                if (!fd_read_exact_at(fd, body + done, buf.data(), static_cast<size_t>(n)))
                    return fail(why, "chunk " + std::to_string(i) + ": cannot be read");
                crc = static_cast<uint32_t>(crc32_z(crc, buf.data(), static_cast<size_t>(n)));
            }
        } else if (type == kChunkFill || type == kChunkDontCare) {
            crc = crc_of_pattern(crc, value, data);
        } else if (type == kChunkCrc32 && le32(value) != crc) {
            return fail(why, "chunk " + std::to_string(i) + ": checksum " + hex32(le32(value)) +
                                 " where the data gives " + hex32(crc));
        }
        at += total;
    }
    return true;
}

}  // namespace

bool sparse_image_has_magic(int fd) {
    uint8_t magic[4] = {};
    return fd_read_exact_at(fd, 0, magic, sizeof magic) && le32(magic) == kMagic;
}

bool sparse_image_check(int fd, uint64_t maxExpanded, std::string& why) {
    FileFacts facts;
    if (!file_facts_of(fd, facts)) return fail(why, std::string("cannot size the file: ") + strerror(errno));
    uint64_t fileSize = facts.size;
    uint8_t h[kFileHeaderSize];
    if (fileSize < kFileHeaderSize || !fd_read_exact_at(fd, 0, h, sizeof h)) return fail(why, "header cut short");
    if (le32(h) != kMagic) return fail(why, "no sparse magic");
    uint16_t major = le16(h + 4);
    uint16_t fileHeader = le16(h + 8);
    uint16_t chunkHeader = le16(h + 10);
    uint32_t blockSize = le32(h + 12);
    uint32_t totalBlocks = le32(h + 16);
    uint32_t totalChunks = le32(h + 20);
    if (major != kMajorVersion) return fail(why, "version " + std::to_string(major));
    // A header may declare itself longer than 28 bytes; the chunk walk skips the extra bytes by
    // starting at fileHeader.
    if (fileHeader < kFileHeaderSize || fileHeader > fileSize)
        return fail(why, "file header of " + std::to_string(fileHeader) + " bytes");
    if (chunkHeader < kChunkHeaderSize) return fail(why, "chunk header of " + std::to_string(chunkHeader) + " bytes");
    if (blockSize == 0 || blockSize % 4 != 0) return fail(why, "block size " + std::to_string(blockSize));
    if (blockSize > kMaxBlockSize)
        return fail(why, "block size " + std::to_string(blockSize) + ", 2 GiB or more");
    // Both factors are 32-bit, so the 64-bit product cannot overflow; for example, 262144 blocks
    // of 4096 bytes expand to 1073741824 bytes.
    uint64_t expanded = uint64_t(totalBlocks) * blockSize;
    if (expanded > maxExpanded)
        return fail(why, "expands to " + std::to_string(expanded) + " bytes, more than the " +
                             std::to_string(maxExpanded) + " its target holds");

    uint64_t at = fileHeader;
    uint64_t blocks = 0;
    uint8_t c[kChunkHeaderSize];
    bool checksummed = false;
    Layout layout{fileHeader, chunkHeader, blockSize, 0};
    for (uint32_t i = 0; i < totalChunks; ++i) {
        std::string which = "chunk " + std::to_string(i) + ": ";
        // fileSize - at cannot wrap: at starts no later than fileSize, and each step is checked
        // against what is left.
        if (fileSize - at < chunkHeader || !fd_read_exact_at(fd, at, c, sizeof c))
            return fail(why, which + "header beyond the end of the file");
        uint16_t type = le16(c);
        uint32_t chunkBlocks = le32(c + 4);
        uint64_t total = le32(c + 8);
        uint64_t data = uint64_t(chunkBlocks) * blockSize;
        uint64_t want;
        switch (type) {
        // For example, a raw chunk of 8 blocks of 4096 bytes must have a total of the chunk header
        // plus 32768 bytes.
        case kChunkRaw:
            want = chunkHeader + data;
            break;
        case kChunkFill:
            want = chunkHeader + 4u;
            break;
        case kChunkDontCare:
            want = chunkHeader;
            break;
        case kChunkCrc32:
            if (chunkBlocks != 0) return fail(why, which + "checksum chunk covering blocks");
            want = chunkHeader + 4u;
            checksummed = true;
            // Only the index of the last checksum chunk is kept; verify_checksums checks every one
            // up to it.
            layout.lastCrc = i;
            break;
        default:
            return fail(why, which + "unknown type " + std::to_string(type));
        }
        if (total != want)
            return fail(why, which + "size " + std::to_string(total) + " where its type needs " + std::to_string(want));
        // The library places the chunks after an empty one wrongly.
        if (chunkBlocks == 0 && type != kChunkCrc32) return fail(why, which + "covers no blocks");
        if (fileSize - at < total) return fail(why, which + "data beyond the end of the file");
        if (totalBlocks - blocks < chunkBlocks) return fail(why, which + "blocks beyond the declared count");
        blocks += chunkBlocks;
        at += total;
    }
    // Trailing bytes are refused, as is a block total that disagrees with the header.
    if (at != fileSize) return fail(why, std::to_string(fileSize - at) + " bytes after the last chunk");
    if (blocks != totalBlocks)
        return fail(why, "its chunks cover " + std::to_string(blocks) + " blocks where its header declares " +
                             std::to_string(totalBlocks));
    // Without a checksum chunk there is nothing to compare a sum with.
    return !checksummed || verify_checksums(fd, layout, why);
}

// Returns 0 when the header cannot be read; the magic is not checked.
uint32_t sparse_image_block_size(int fd) {
    uint8_t h[kFileHeaderSize];
    return fd_read_exact_at(fd, 0, h, sizeof h) ? le32(h + 12) : 0;
}

// Expects a container that sparse_image_check accepted, since it relies on the header's sizes and
// counts. Each non-checksum chunk becomes a run at its expanded offset; checksum chunks take no
// room in the image.
bool sparse_image_runs(int fd, std::vector<SparseRun>& out) {
    out.clear();
    uint8_t h[kFileHeaderSize];
    if (!fd_read_exact_at(fd, 0, h, sizeof h)) return false;
    const uint64_t blockSize = le32(h + 12), chunks = le32(h + 20);
    uint64_t at = le16(h + 8), expanded = 0;
    for (uint64_t i = 0; i < chunks; ++i) {
        uint8_t c[kChunkHeaderSize];
        if (!fd_read_exact_at(fd, at, c, sizeof c)) return false;
        const uint16_t type = le16(c);
        SparseRun run;
        run.at = expanded;
        run.length = uint64_t(le32(c + 4)) * blockSize;
        // run.offset points at the chunk's body in the file: the raw data, or the fill value.
        run.offset = at + le16(h + 10);
        if (type == kChunkFill) {
            run.kind = SparseRun::Fill;
            if (!fd_read_exact_at(fd, run.offset, run.fill, sizeof run.fill)) return false;
        } else if (type == kChunkDontCare) {
            run.kind = SparseRun::Hole;
        }
        if (type != kChunkCrc32) {
            out.push_back(run);
            expanded += run.length;
        }
        at += le32(c + 8);
    }
    return true;
}

sparse_file* sparse_image_import(int fd) {
    std::lock_guard<std::mutex> one(g_library_reads);
    if (!fd_seek(fd, 0)) return nullptr;
    // The two false arguments turn off the library's verbose output and its CRC checking.
    return sparse_file_import(fd, false, false);
}

sparse_file* sparse_image_wrap_plain(int fd) {
    FileFacts facts;
    if (!file_facts_of(fd, facts) || facts.size % kPlainBlock != 0 || !fd_seek(fd, 0)) return nullptr;
    // For example, a 1 MiB file becomes a sparse file of 256 blocks of 4096 bytes.
    sparse_file* s = sparse_file_new(static_cast<unsigned>(kPlainBlock), static_cast<int64_t>(facts.size));
    if (!s) return nullptr;
    std::lock_guard<std::mutex> one(g_library_reads);
    // On a failed read the new sparse file is destroyed here, so a null result never leaves one
    // behind.
    if (sparse_file_read(s, fd, false, false) < 0) {
        sparse_file_destroy(s);
        return nullptr;
    }
    return s;
}
