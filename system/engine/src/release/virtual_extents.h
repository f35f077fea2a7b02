// Virtual starts and sizes of the laid-out partitions: where the device sees
// each partition, and how many bytes are actually written into it.
#pragma once

#include <vector>

#include "release/release.h"

constexpr unsigned kPartitionTableSize = 2184;

// Sets every row's vstart and vsize.
void ptable_compute_vsizes(std::vector<LayoutRow>& list, const Release& release);
