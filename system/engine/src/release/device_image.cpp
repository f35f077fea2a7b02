// Images as a device holds them once flashed (sparse containers expanded),
// and the recognition of images that must go into erased blocks.
#include "release/device_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "platform/fd_io.h"

namespace {

// A UBI erase counter header: magic, version 1 and its own checksum (CRC-32
// from all ones, not inverted), so that an image that happens to begin
// alike is not taken for one.
bool ubi_header(const uint8_t* p, size_t n) {
    return n >= 64 && le32(p) == 0x23494255u && p[4] == 1 &&
           be32(p + 60) == (static_cast<uint32_t>(crc32(0, p, 60)) ^ 0xFFFFFFFFu);
}

// An ext4 superblock at 1024: its magic, and fields no other image holds by
// chance together (inodes and blocks, a first data block of 0 or 1, a block
// size of 1 KiB to 64 KiB, revision 0 or 1).
bool ext4_superblock(const uint8_t* p, size_t n) {
    if (n < 1024 + 0x50) return false;
    const uint8_t* s = p + 1024;
    return s[0x38] == 0x53 && s[0x39] == 0xEF && le32(s) != 0 && le32(s + 4) != 0 && le32(s + 0x14) <= 1 &&
           le32(s + 0x18) <= 6 && le32(s + 0x4C) <= 1;
}

}  // namespace

const char* release_erase_kind(const uint8_t* head, size_t length) {
    if (ubi_header(head, length)) return "ubi";
    if (ext4_superblock(head, length)) return "ext4";
    return nullptr;
}

bool release_expanded_runs(int fd, uint64_t size, uint64_t limit, std::vector<SparseRun>& runs, std::string& why) {
    runs.clear();
    if (!sparse_image_has_magic(fd)) {
        if (size > 0) runs.push_back(SparseRun{SparseRun::Data, 0, size, 0, {}});
        return true;
    }
    if (!sparse_image_check(fd, limit, why)) return false;
    if (sparse_image_runs(fd, runs)) return true;
    why = "its chunks cannot be read";
    return false;
}

bool release_expanded_read(int fd, const std::vector<SparseRun>& runs, uint64_t at, uint8_t* out, size_t length,
                           uint8_t hole) {
    auto run = std::upper_bound(runs.begin(), runs.end(), at,
                                [](uint64_t a, const SparseRun& r) { return a < r.at; });
    if (run != runs.begin()) --run;
    while (length > 0) {
        if (run == runs.end() || at < run->at || at >= run->at + run->length) {
            memset(out, hole, length);  // past the image: nothing there
            return true;
        }
        const uint64_t within = at - run->at;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, run->length - within));
        if (run->kind == SparseRun::Data) {
            if (!fd_read_exact_at(fd, run->offset + within, out, n)) return false;
        } else if (run->kind == SparseRun::Fill) {
            for (size_t i = 0; i < n; ++i) out[i] = run->fill[(within + i) % 4];
        } else {
            memset(out, hole, n);
        }
        out += n;
        at += n;
        length -= n;
        ++run;
    }
    return true;
}
