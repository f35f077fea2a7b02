// Releases made up for the generator's unit tests: a description, laid-out
// rows, and images as open files.
#pragma once

#include <string>

#include <json/json.h>

#include "release/release.h"

inline Release release_of(const Json::Value& description) {
    Release release;
    release.description = description;
    return release;
}

inline LayoutRow layout_row(const std::string& name, const std::string& format, uint64_t start, uint64_t size,
                            int depth) {
    LayoutRow row;
    row.name = name;
    row.format = format;
    row.start = start;
    row.size = size;
    row.depth = depth;
    return row;
}

// An image of `size` bytes as the factory records it, without a file.
inline void sized_image(Release& release, const std::string& id, uint64_t size) {
    release.images[id].size = size;
}
