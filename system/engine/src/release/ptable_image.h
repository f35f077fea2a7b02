// The "aptb" partition-table image and the 128-byte fuse image.
#pragma once

#include <cstddef>

constexpr unsigned kPartitionTableMagic = 0x41505442;
constexpr unsigned kPartitionTableRows = 32;
constexpr unsigned kPartitionRowSize = 68;
// A row's name field, NUL-padded: a name of 32 bytes fills it without a NUL.
constexpr size_t kPartitionNameSize = 32;
// A row's format field, NUL-padded the same way.
constexpr size_t kPartitionFormatSize = 16;
constexpr unsigned kFuseImageSize = 128;

// Their generators, image_generate_aptb and image_generate_fuse, are declared
// in release/generators.h.
