// Sparse containers from a package, checked before the sparse library reads
// them: the library trusts its input (a block size of 0 divides by zero, a
// huge don't-care run is summed block by block) and prints its complaints
// straight to the process's standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sparse_file;

// True when the file in `fd` begins with the sparse container's magic.
bool sparse_image_has_magic(int fd);

// Checks the container in `fd` from its header to its last chunk: header
// sizes, version, a block size that is a non-zero multiple of 4 below 2 GiB,
// every chunk whole inside the file, of the size its type requires and
// (but a CRC chunk) covering blocks, the chunks covering exactly the declared
// block count, nothing after the last chunk, at most `maxExpanded` bytes once
// expanded, and every CRC chunk the CRC-32 of the image expanded up to it.
// False with the reason in `why`.
bool sparse_image_check(int fd, uint64_t maxExpanded, std::string& why);

// The block size in the header of the container in `fd` (0 when unreadable).
uint32_t sparse_image_block_size(int fd);

// Imports a container that passed sparse_image_check (its CRC chunks are
// verified there, by zlib's CRC-32 rather than the library's bytewise one),
// without the library's messages; null when the library refuses it.
// Imports and wraps take turns: the library reads through one buffer of its
// own for the whole process.
sparse_file* sparse_image_import(int fd);

// Wraps the plain image in `fd` (a whole number of 4096-byte blocks) as a
// sparse file; null on failure.
sparse_file* sparse_image_wrap_plain(int fd);

// One stretch of the image a container expands to, in block order: the
// bytes of a raw chunk (at `offset` in the container), a 4-byte value
// repeated, or blocks the container leaves as they are.
struct SparseRun {
    enum Kind { Data, Fill, Hole } kind = Data;
    uint64_t at = 0, length = 0;  // in the expanded image
    uint64_t offset = 0;          // Data: where its bytes lie in the container
    uint8_t fill[4] = {};         // Fill: the value
};

// The stretches of the container in `fd`, which passed sparse_image_check,
// in order and covering the whole expanded image (CRC chunks left out).
// False when a chunk header cannot be read.
bool sparse_image_runs(int fd, std::vector<SparseRun>& out);
