// The release from its resolution to its package. Resolution makes the
// configuration of one release (ReleaseConfig); the generation pass makes a
// Release of it: the images it opened and generated, the partitions laid out,
// the group images of the fota list and the download script the package
// carries. The package check is handed the ReleaseConfig and the package,
// never a Release, so that a fault of the generator cannot hide itself.
// One release job runs at a time (the worker pool's), and these belong to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "platform/unique_fd.h"

// The configuration of one release: the template with the product, its
// variant and the request applied, in the configuration files' own JSON
// (their members and types as written). Read only from here on.
struct ReleaseConfig {
    Json::Value description;
};

// An image the pass opened (an input file) or generated (an anonymous
// scratch file that vanishes when it is closed).
struct ImageFile {
    UniqueFd fd;
    uint64_t size = 0;  // when it was opened or generated
};

// The virtual start of a row that has none.
constexpr uint64_t kNoVirtualStart = ~uint64_t(0);

// One row of the laid-out partitions: the partition table's row, in the
// table's order (a node, then the nodes below it).
struct LayoutRow {
    std::string name, format;
    uint64_t start = 0, size = 0;  // within its flash; the first row, the group "all", spans every flash
    int depth = 0;                 // 0 for "all", 1 for a flash
    Json::Value configuredVstart;  // the layout's "vstart" (a size text), null when it gives none
    // Where the device sees the partition and how many of its bytes are
    // written (release/virtual_extents.h); set with the partition table.
    uint64_t vstart = kNoVirtualStart, vsize = 0;
};

// The image of a fota group: every flashed child's image at its partition's
// place within the group.
struct GroupImage {
    Json::Value entry;  // as an "images" entry: "name" (the group), "image", "format" "raw", "io" "out"
    ImageFile file;
};

struct Release {
    Release() = default;
    explicit Release(const ReleaseConfig& config) : description(config.description) {}

    // The pass's copy of the configuration, which the pass completes: each
    // flash's geometry as numbers once the flash information is written, the
    // sizes of the layout's nodes, each certificate-only member's offset,
    // each fota entry's start and image, the total weight in "values".
    Json::Value description;
    // The files of the images opened or generated, by image id (the first
    // entry of "images" with that "name"): every descriptor of the release.
    std::map<std::string, ImageFile> images;
    std::set<std::string> opening;  // ids being opened now, to stop an image that needs itself
    std::optional<std::vector<LayoutRow>> partitions;  // once laid out
    std::vector<GroupImage> groups;                        // in the fota list's order
    std::vector<uint64_t> weights;                         // per command of "commands"
    Json::Value download;                                  // download.json, once built
};

// The configured entry of image `id` (the first of "images" with that
// "name"), or null. Throws Json::LogicError when "images" is not a list.
Json::Value* release_find_image(Release& release, const std::string& id);

// The entry an image id names once images are made: the configured one, or
// else the group image of that name; null when neither. Entries that are not
// objects are passed over.
const Json::Value* release_image_entry(const Release& release, const std::string& id);
// The open file of that image; null while it is not open.
const ImageFile* release_image_file(const Release& release, const std::string& id);
// Its size; 0 while it is not open.
uint64_t release_image_size(const Release& release, const std::string& id);

// Every open image with its entry: the configured ones in the order of
// "images", then the group images.
struct OpenImage {
    const Json::Value* entry;
    const ImageFile* file;
};
std::vector<OpenImage> release_open_images(const Release& release);
