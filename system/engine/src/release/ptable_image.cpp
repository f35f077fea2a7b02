#include "release/ptable_image.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/fd_io.h"
#include "platform/file_info.h"
#include "release/generators.h"
#include "release/key_set.h"
#include "release/partition_layout.h"
#include "release/virtual_extents.h"

namespace {

void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The table keeps 32-bit fields: a value that does not fit must not be cut.
bool fits32(const LayoutRow& row, const char* key, uint64_t v, uint32_t& out) {
    if (v > 0xFFFFFFFFu) {
        printf("error: %s of partition \"%s\" does not fit in 32 bits.\n", key, row.name.c_str());
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int image_generate_aptb(Release& release, int fd) {
    std::vector<LayoutRow>* list = ptable_flat_list(release, "generating the partition table");
    if (!list) return -1;
    ptable_compute_vsizes(*list, release);

    uint8_t table[kPartitionTableSize] = {};
    put32(table, kPartitionTableMagic);
    put32(table + 4, list->size());
    if (list->size() > kPartitionTableRows) {
        printf("error: too many partition tables defined.\n");
        return -1;
    }
    uint8_t* row = table + 8;
    for (const LayoutRow& p : *list) {
        strncpy(reinterpret_cast<char*>(row), p.name.c_str(), kPartitionNameSize);
        strncpy(reinterpret_cast<char*>(row + 32), p.format.c_str(), kPartitionFormatSize);
        uint32_t start, size, vstart = 0xFFFFFFFFu, vsize;
        // The root row spans every flash, each of which fits: it keeps the
        // low 32 bits of their sum, as the format keeps every field. Only an
        // upload of "all" reads it, and fails on a cut sum.
        if (&p == &list->front()) {
            size = static_cast<uint32_t>(p.size);
            vsize = static_cast<uint32_t>(p.vsize);
        } else if (!fits32(p, "size", p.size, size) || !fits32(p, "vsize", p.vsize, vsize)) {
            return -1;
        }
        if (!fits32(p, "start", p.start, start)) return -1;
        if (p.vstart != kNoVirtualStart && !fits32(p, "vstart", p.vstart, vstart)) return -1;
        put32(row + 48, start);
        put32(row + 52, size);
        put32(row + 56, vstart);
        put32(row + 60, vsize);
        put32(row + 64, static_cast<uint32_t>(p.depth));
        row += kPartitionRowSize;
    }
    return fd_write_all(fd, table, sizeof table) ? 0 : -1;
}

int image_generate_fuse(const Release& release, int fd) {
    const std::string path = release.description["security"]["rootPkHash"].asString();
    UniqueFd hash = fd_open_read(path);
    if (!hash.valid()) {
        printf("error: open raw image \"%s\" failed.\n", path.c_str());
        return -1;
    }
    // The hash is burnt into one-time fuses: never pad a missing part with zeros.
    FileFacts facts;
    if (!file_facts_of(hash.get(), facts) || !facts.regular) {
        printf("error: root key hash \"%s\" is not a regular file.\n", path.c_str());
        return -1;
    }
    uint8_t image[kFuseImageSize] = {};
    if (fd_read_up_to(hash.get(), image + 64, 32) != 32) {
        printf("error: root key hash \"%s\" is shorter than 32 bytes.\n", path.c_str());
        return -1;
    }
    // Fusing a hash that is not the signing root key's bricks every device.
    if (key_set_check_root_hash(release.description, image + 64) != 0) return -1;
    return fd_write_all(fd, image, sizeof image) ? 0 : -1;
}
