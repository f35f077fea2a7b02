// An image as a device holds it once it is flashed (a sparse container
// expanded, a plain image as it stands), and the images a device must write
// into erased blocks: a UBI image, whose eraseblocks carry the erase
// counters and volume headers an attach reads from every block of the
// partition, and an ext4 file system, which trusts what it finds in blocks it
// did not write. The generator and the package check recognise these by the
// same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flash/package/sparse_image.h"

// How much of an expanded image the recognition reads.
constexpr size_t kEraseKindHead = 2048;

// "ubi" or "ext4" for an image whose expanded bytes begin with `head`
// (`length` of them: kEraseKindHead, or the whole image when it is
// shorter), else null.
const char* release_erase_kind(const uint8_t* head, size_t length);

// The stretches of the image open in `fd` (`size` bytes) as a device
// expands it: a sparse container's, checked whole first and expanding to at
// most `limit` bytes; a plain image's bytes as one stretch. False with the
// reason in `why` for a container a device cannot take.
bool release_expanded_runs(int fd, uint64_t size, uint64_t limit, std::vector<SparseRun>& runs, std::string& why);

// Reads `length` bytes from `at` of the expanded image, a hole read as
// `hole`; false when its file cannot be read.
bool release_expanded_read(int fd, const std::vector<SparseRun>& runs, uint64_t at, uint8_t* out, size_t length,
                           uint8_t hole);
