/*
 * Walks the rows in layout order and carries the virtual base of the last flash row. A row's
 * configured vstart wins; otherwise its vstart is that base plus its start, so a base of 0x8000000
 * and a start of 0x1000 give 0x8001000.
 */
#include "release/virtual_extents.h"

#include <cstdint>

#include "release/config_dir.h"
#include "release/partition_layout.h"

void ptable_compute_vsizes(std::vector<LayoutRow>& list, const Release& release) {
    uint64_t base = kNoVirtualStart;
    for (LayoutRow& p : list) {
        const bool has_vstart = !p.configuredVstart.isNull();
        if (p.format == PTABLE_TYPE_FLASH)
            base = has_vstart ? release_parse_size(p.configuredVstart) : kNoVirtualStart;
        if (has_vstart)
            p.vstart = release_parse_size(p.configuredVstart);
        else
            p.vstart = base == kNoVirtualStart ? kNoVirtualStart : base + p.start;

        p.vsize = p.size;
        // The flashed image's size replaces the partition size, and the ptable and ubi checks
        // below run after it, so they win.
        if (const Json::Value* image = ptable_flashed_image(release, p.name))
            p.vsize = release_image_size(release, (*image)["name"].asString());
        if (p.name == "ptable") p.vsize = kPartitionTableSize;
        if (p.format == "ubi") p.vsize = p.size;
    }
}
