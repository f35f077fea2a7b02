// Partition tree of a release: sizing every flash's partitions and turning
// the tree into the rows that the table, weights and fota step read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "release/release.h"

extern const char* const PTABLE_TYPE_FLASH;
extern const char* const PTABLE_TYPE_PART;
extern const char* const PTABLE_TYPE_GROUP;

// Sizes the tree in the description's "partitions" (the sizes written into
// it) and lays it out as `release.partitions`; 0, or -1 after an error line
// (nothing laid out then).
int ptable_build_group(Release& release);

// Sizes the children of a flash or part node (and the node), recursively.
bool ptable_layout_partition(Json::Value& node, const Release& release, const Json::Value& flash);

// Appends the sized node and its descendants in pre-order, with their starts
// and depths.
void ptable_flatten(const Json::Value& node, std::vector<LayoutRow>& list, uint64_t start, int depth);

// The node below `node` named `name`, at any depth (flash, part and leaf
// nodes alike), the first in the table's order, or nullptr. The result
// points into the tree so that the caller can change it.
Json::Value* ptable_find_partition(Json::Value& node, const std::string& name);
const Json::Value* ptable_find_partition(const Json::Value& node, const std::string& name);

// The laid-out rows; prints an error line and returns null when the tree was
// never laid out.
std::vector<LayoutRow>* ptable_flat_list(Release& release, const char* purpose);
const std::vector<LayoutRow>* ptable_flat_list(const Release& release, const char* purpose);

// The first row named `name`, or null; `flash` gets the name of the flash
// row it lies on (empty for the root, which comes before every flash and
// spans them all).
const LayoutRow* ptable_find_row(const std::vector<LayoutRow>& list, const std::string& name,
                                    std::string& flash);

// The image entry flashed into `partition` by its first "flash" command, or
// null (release_image_entry's lookup).
const Json::Value* ptable_flashed_image(const Release& release, const std::string& partition);
