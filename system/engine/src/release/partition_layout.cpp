/*
 * Sizes a release's partition tree and turns it into flat rows. ptable_build_group first checks
 * the tree's shape. It then gives each first-level flash node the "flashSize" of the flash of the
 * same name, and calls ptable_layout_partition on it. That call sizes the children recursively,
 * writing each size back into the description's JSON. ptable_flatten then walks the sized tree in
 * pre-order into rows with starts and depths, check_names vets the rows, and only then are they
 * stored in release.partitions. ptable_flat_list and ptable_find_row read those rows, so they
 * depend on a successful build.
 */
#include "release/partition_layout.h"

#include <cstdio>
#include <set>

#include "release/config_dir.h"
#include "release/ptable_image.h"

const char* const PTABLE_TYPE_FLASH = "flash";
const char* const PTABLE_TYPE_PART = "part";
const char* const PTABLE_TYPE_GROUP = "group";

namespace {

// A size that reads as all ones marks the one child per node that takes whatever room its parent
// leaves over.
constexpr uint64_t kAuto = ~uint64_t(0);

// A node without "format" reads as an empty text, which matches no format.
bool is_format(const Json::Value& node, const char* format) {
    return node["format"].asString() == format;
}

// Children of a node that check_tree passed: a list, or none.
Json::Value& children_of(Json::Value& node) {
    // This writes into the tree: a missing or non-list "partitions" becomes an empty list, so
    // callers can always iterate it and later readers see a list.
    Json::Value& kids = node["partitions"];
    if (!kids.isArray()) kids = Json::Value(Json::arrayValue);
    return kids;
}

// Every "partitions" a list of partitions, and flashes on the first level
// only: a subtree that is not a list would vanish from the table while its
// commands stay, and a flash below the first level would start at 0, over
// the partitions before it.
bool check_tree(const Json::Value& node, int level) {
    const Json::Value& kids = node["partitions"];
    // No "partitions" at all makes the node a leaf, which passes.
    if (kids.isNull()) return true;
    if (!kids.isArray()) {
        printf("error: partition \"%s\" has \"partitions\" that are not a list.\n", node["name"].asString().c_str());
        return false;
    }
    for (const Json::Value& c : kids) {
        if (!c.isObject()) {
            printf("error: partition \"%s\" has \"partitions\" that are not all partitions.\n",
                   node["name"].asString().c_str());
            return false;
        }
        // Level 0 is the root's own children, so flashes are accepted there and nowhere deeper.
        if (level > 0 && is_format(c, PTABLE_TYPE_FLASH)) {
            printf("error: partition \"%s\" of format \"flash\" lies below the first level.\n",
                   c["name"].asString().c_str());
            return false;
        }
        // The table lists the partitions of flashes and parts only: those of
        // another node would vanish from it.
        const Json::Value& held = c["partitions"];
        // An empty list is let through, since it puts nothing into the table.
        if (held.isArray() && !held.empty() && !is_format(c, PTABLE_TYPE_FLASH) && !is_format(c, PTABLE_TYPE_PART)) {
            printf("error: partition \"%s\" holds \"partitions\", but its format \"%s\" is neither \"part\" nor "
                   "\"flash\": give it the format \"part\".\n",
                   c["name"].asString().c_str(), c["format"].asString().c_str());
            return false;
        }
        if (!check_tree(c, level + 1)) return false;
    }
    return true;
}

// The table finds a partition by its name, in a field of 32 bytes that ends
// at its first NUL or at the field's end: a name given twice, one that does
// not fit, or one with a NUL inside sends a flash or an erase to the wrong
// partition. The first row is the root, "all".
bool check_names(const std::vector<LayoutRow>& list) {
    std::set<std::string> names;
    bool root = true;
    for (const LayoutRow& row : list) {
        const std::string& name = row.name;
        // Only the first row, the root, may be named "all"; every later row with that name is
        // refused.
        if (!root && name == "all") {
            printf("error: partition name \"all\" is the name of the partition table's root row; give the "
                   "partition another name.\n");
            return false;
        }
        root = false;
        if (name.find('\0') != std::string::npos) {
            printf("error: partition name \"%s\" holds a NUL byte, where the partition table's name field ends; "
                   "give the partition a name without one.\n",
                   release_printable_name(name).c_str());
            return false;
        }
        if (!release_file_name_ok(name)) {
            printf("error: partition name \"%s\" cannot be a file name on the host, where an upload of \"all\" "
                   "writes each partition as upload/<name>.<format>; give the partition a name without \"/\", "
                   "\"\\\" or control bytes, other than \".\" and \"..\".\n",
                   release_printable_name(name).c_str());
            return false;
        }
        // The "x" prefix checks the format only as the tail of a file name, so a format that would
        // be refused as a whole name on its own is still accepted.
        if (!row.format.empty() && !release_file_name_ok("x" + row.format)) {
            printf("error: partition \"%s\" has the format \"%s\", which cannot end a file name on the host, where "
                   "an upload of \"all\" writes each partition as upload/<name>.<format>; give it a format without "
                   "\"/\", \"\\\" or control bytes.\n",
                   release_printable_name(name).c_str(), release_printable_name(row.format).c_str());
            return false;
        }
        // A name of exactly kPartitionNameSize bytes is accepted, because the field also ends at
        // its end without a NUL.
        if (name.size() > kPartitionNameSize) {
            printf("error: partition name \"%s\" does not fit the partition table (at most %zu bytes).\n",
                   release_printable_name(name).c_str(), kPartitionNameSize);
            return false;
        }
        // Names must be unique over the whole list, flash and part rows included, not just among
        // siblings.
        if (!names.insert(name).second) {
            printf("error: partition name \"%s\" is used twice.\n", release_printable_name(name).c_str());
            return false;
        }
    }
    return true;
}

// A node's size as the configuration's one reader reads it. The resolution
// refused every size that does not read; a tree laid out without one (a
// test's) gets the same refusal here.
bool node_size(const Json::Value& node, uint64_t& out) {
    // release_read_size answers with an empty text on success and with the reason otherwise.
    const std::string why = release_read_size(node["size"], out);
    if (why.empty()) return true;
    printf("error: size %s of partition \"%s\" %s.\n", release_value_text(node["size"]).c_str(),
           node["name"].asString().c_str(), why.c_str());
    return false;
}

// sum += size, unless the sum would wrap past 2^64 (then an error line
// naming the container).
bool add_size(uint64_t& sum, uint64_t size, const std::string& container) {
    // An unsigned sum wraps exactly when the result falls below the old sum. For example, sum =
    // 2^64-10 plus size 20 gives 10, which is refused.
    if (sum + size >= sum) {
        sum += size;
        return true;
    }
    printf("error: the sizes of the partitions in \"%s\" add up past 2^64 bytes, where they wrap.\n",
           container.c_str());
    return false;
}

bool first_level_is_flash(const Json::Value& node) {
    if (is_format(node, PTABLE_TYPE_FLASH)) return true;
    printf("error: the first level partition format must be \"flash\"\n");
    return false;
}

}  // namespace

// The tree was flattened in pre-order, so a row's flash is the last flash row before it. A flash
// row that is itself the one asked for names itself, since current is updated before the
// comparison.
const LayoutRow* ptable_find_row(const std::vector<LayoutRow>& list, const std::string& name,
                                    std::string& flash) {
    std::string current;
    for (const LayoutRow& row : list) {
        if (row.format == PTABLE_TYPE_FLASH) current = row.name;
        if (row.name == name) {
            flash = current;
            return &row;
        }
    }
    return nullptr;
}

// Non-object commands are skipped. The first matching "flash" command decides, even if
// release_image_entry then finds no image for it.
const Json::Value* ptable_flashed_image(const Release& release, const std::string& partition) {
    const Json::Value& commands = release.description["commands"];
    if (!commands.isArray()) return nullptr;
    for (const Json::Value& c : commands) {
        if (!c.isObject()) continue;
        if (c["command"].asString() == "flash" && c["partition"].asString() == partition)
            return release_image_entry(release, c["name"].asString());
    }
    return nullptr;
}

const std::vector<LayoutRow>* ptable_flat_list(const Release& release, const char* purpose) {
    // release.partitions is set only at the end of a successful ptable_build_group.
    if (release.partitions) return &*release.partitions;
    printf("error: partitions are not laid out when %s.\n", purpose);
    return nullptr;
}

std::vector<LayoutRow>* ptable_flat_list(Release& release, const char* purpose) {
    return const_cast<std::vector<LayoutRow>*>(ptable_flat_list(static_cast<const Release&>(release), purpose));
}

bool ptable_layout_partition(Json::Value& node, const Release& release, const Json::Value& flash) {
    const std::string node_name = node["name"].asString();
    uint64_t ps = 0;
    if (!node_size(node, ps)) return false;
    // The node's own size must be known. An auto child is laid out only further below, after its
    // size has been written.
    if (ps == kAuto) {
        printf("error: partition(%s) size should > 0 for having auto extended sub-partition.\n",
               node_name.c_str());
        return false;
    }
    // Partitions are rounded to whole eraseblocks, a power of two of at most
    // 32 bits (release_check_flash refused any other).
    const Json::Value& peb_value = flash["pebSize"];
    uint64_t peb64 = 0;
    std::string why = release_read_size(peb_value, peb64);
    if (why.empty()) why = release_eraseblock_why(peb64);
    if (!why.empty()) {
        printf("error: \"pebSize\" %s of flash config \"%s\" %s.\n", release_value_text(peb_value).c_str(),
               flash["name"].asString().c_str(), why.c_str());
        return false;
    }
    // The pebSize check holds the value to 32 bits, so this cast keeps it whole.
    uint32_t peb = static_cast<uint32_t>(peb64);
    if (peb == 0) peb = 1;  // no erase-block rounding rather than a zero-sized partition
    uint64_t sum = 0;
    Json::Value* auto_child = nullptr;

    // A node without children gets an empty list here and ends up sized by the branches after the
    // loop.
    for (Json::Value& c : children_of(node)) {
        uint64_t cs = 0;
        if (!node_size(c, cs)) return false;
        // A size of 0 means "derive it". A part takes the sum of its own children through the
        // recursion. Any other node takes the size of the image its first flash command writes.
        if (cs == 0) {
            if (is_format(c, PTABLE_TYPE_PART)) {
                if (!ptable_layout_partition(c, release, flash)) return false;
            } else {
                const Json::Value* image = ptable_flashed_image(release, c["name"].asString());
                uint64_t size = image ? release_image_size(release, (*image)["name"].asString()) : 0;
                if (size == 0) {
                    printf("error: can not find image size for partition %s.\n", c["name"].asString().c_str());
                    return false;
                }
                // Brought up to whole eraseblocks on 32 bits, where the
                // table keeps it: a result that wraps is refused.
                if (size > 0xFFFFFFFFu || size + peb - 1 > 0xFFFFFFFFu) {
                    printf("error: size of partition \"%s\", its image's %llu bytes brought up to whole "
                           "eraseblocks of %u bytes, does not fit in 32 bits, where it would wrap.\n",
                           c["name"].asString().c_str(), static_cast<unsigned long long>(size), peb);
                    return false;
                }
                uint32_t l = static_cast<uint32_t>(size);
                // The mask rounds up only because peb is a power of two. With peb 1 the mask is
                // all ones, and the size is kept as it is.
                c["size"] = Json::UInt64((l + peb - 1) & ~(peb - 1));
            }
        } else if (cs == kAuto) {
            // A second auto child is refused, since the room left over cannot be split between two
            // children.
            if (auto_child) {
                printf("error: only one auto size extended partition allowed.\n");
                return false;
            }
            auto_child = &c;
            // The auto child is left out of the sum; its size is the remainder, written once all
            // its siblings are known.
            continue;
        } else if (is_format(c, PTABLE_TYPE_PART)) {
            // A part with a fixed size keeps it; the recursion checks that its children fit
            // inside.
            if (!ptable_layout_partition(c, release, flash)) return false;
        } else {
            // Every branch writes the child's size back as a number before the sum below reads it,
            // including a size given as text.
            c["size"] = Json::UInt64(cs);
        }
        if (!add_size(sum, c["size"].asUInt64(), node_name)) return false;
    }

    if (auto_child) {
        // A node of size 0 has no room to hand on, so an auto child under it is refused.
        if (ps == 0) {
            printf("error: partition(%s) size should > 0 for having auto extended sub-partition.\n",
                   node_name.c_str());
            return false;
        }
        // The comparison is strict, so the auto child always gets at least one byte. For example,
        // ps 1000 and sum 600 give the auto child 400.
        if (sum >= ps) {
            printf("error: partition(%s) size too small to hold all sub-partition.\n", node_name.c_str());
            return false;
        }
        (*auto_child)["size"] = Json::UInt64(ps - sum);
        node["size"] = Json::UInt64(ps);
        // An auto part is laid out only now, with its remainder as its own size.
        if (is_format(*auto_child, PTABLE_TYPE_PART)) return ptable_layout_partition(*auto_child, release, flash);
        return true;
    }
    if (ps == 0) {
        // A node of size 0 becomes exactly the sum of its children.
        node["size"] = Json::UInt64(sum);
        return true;
    }
    // Space a fixed node has beyond its children stays unassigned.
    if (ps < sum) {
        printf("error: partition(%s) size too small to hold all sub-partition.\n", node_name.c_str());
        return false;
    }
    node["size"] = Json::UInt64(ps);
    return true;
}

namespace {

LayoutRow row_of(const Json::Value& node, uint64_t start, int depth) {
    LayoutRow row;
    row.name = node["name"].asString();
    row.format = node["format"].asString();
    row.start = start;
    row.size = node["size"].asUInt64();
    row.depth = depth;
    // "vstart" is copied as configured, and is null when the node has none.
    row.configuredVstart = node["vstart"];
    return row;
}

}  // namespace

void ptable_flatten(const Json::Value& node, std::vector<LayoutRow>& list, uint64_t start, int depth) {
    list.push_back(row_of(node, start, depth));
    const Json::Value& kids = node["partitions"];
    if (!kids.isArray()) return;
    uint64_t s = start;
    for (const Json::Value& c : kids) {
        // Part children start at their parent's start plus their earlier siblings' sizes. Flash
        // children restart at 0, one address space per flash. Leaves get a row, but anything below
        // them is not walked.
        if (is_format(c, PTABLE_TYPE_PART))
            ptable_flatten(c, list, s, depth + 1);
        else if (is_format(c, PTABLE_TYPE_FLASH))
            ptable_flatten(c, list, 0, depth + 1);
        else
            list.push_back(row_of(c, s, depth + 1));
        // This reads the sizes that ptable_layout_partition wrote back as numbers.
        s += c["size"].asUInt64();
    }
}

int ptable_build_group(Release& release) {
    Json::Value& root = release.description["partitions"];
    if (!root.isObject()) {
        printf("error: partitions config is not a layout.\n");
        return -1;
    }
    // check_tree must run before children_of, which would silently replace a "partitions" that is
    // not a list.
    if (!check_tree(root, 0)) return -1;
    Json::Value& flashes = release.description["flashes"];
    Json::Value& nodes = children_of(root);
    uint64_t total = 0;
    // Each flash is matched against every first-level node by name. The root's total adds the
    // "flashSize" of every pair that matches.
    if (flashes.isArray()) {
        for (Json::Value& f : flashes)
            for (Json::Value& p : nodes) {
                if (!first_level_is_flash(p)) return -1;
                if (f["name"].asString() == p["name"].asString()) {
                    const Json::Value& given = f["flash"]["flashSize"];
                    uint64_t s = 0;
                    const std::string why = release_read_size(given, s);
                    if (!why.empty()) {
                        printf("error: \"flashSize\" %s of flash \"%s\" %s.\n", release_value_text(given).c_str(),
                               p["name"].asString().c_str(), why.c_str());
                        return -1;
                    }
                    // The size is written as decimal text, which node_size reads back when this
                    // flash is laid out below.
                    p["size"] = std::to_string(s);
                    if (!add_size(total, s, "all")) return -1;
                }
            }
    }
    // The root is renamed and retyped whatever the configuration gave it, so it becomes the "all"
    // row that check_names expects first.
    root["name"] = "all";
    root["format"] = PTABLE_TYPE_GROUP;
    root["size"] = Json::UInt64(total);

    // Layout runs only after every flash node has its size from the loop above.
    for (Json::Value& p : nodes) {
        if (!first_level_is_flash(p)) return -1;
        bool laid_out = false;
        if (flashes.isArray())
            for (Json::Value& f : flashes)
                if (f["name"].asString() == p["name"].asString()) {
                    if (!ptable_layout_partition(p, release, f["flash"])) return -1;
                    laid_out = true;
                }
        // A flash node that no flash of the product names would keep its
        // configured texts, which the flat list cannot carry.
        if (!laid_out) {
            printf("error: no flash named \"%s\" defined for the partition layout.\n", p["name"].asString().c_str());
            return -1;
        }
    }

    std::vector<LayoutRow> list;
    // The root goes in first at start 0 and depth 0, so flash rows follow at depth 1.
    ptable_flatten(root, list, 0, 0);
    if (!check_names(list)) return -1;
    // The rows are stored only here. After an earlier error, sizes may already have been written
    // into the description, but release.partitions stays unset.
    release.partitions = std::move(list);
    return 0;
}

const Json::Value* ptable_find_partition(const Json::Value& node, const std::string& name) {
    // Only descendants are searched, depth-first in the same pre-order as ptable_flatten. The
    // first match wins, and `node` itself is never compared.
    if (!node.isObject() || !node["partitions"].isArray()) return nullptr;
    for (const Json::Value& c : node["partitions"]) {
        if (!c.isObject()) continue;
        if (c["name"].asString() == name) return &c;
        if (const Json::Value* found = ptable_find_partition(c, name)) return found;
    }
    return nullptr;
}

Json::Value* ptable_find_partition(Json::Value& node, const std::string& name) {
    // Forwards to the const search; the result points into the caller's non-const tree.
    return const_cast<Json::Value*>(ptable_find_partition(static_cast<const Json::Value&>(node), name));
}
