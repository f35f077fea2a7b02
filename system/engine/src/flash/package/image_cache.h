// Images of a download script, extracted from the package once per command,
// image and device download limit (and, for a sparse image, the capacity of
// its target) and shared by every download thread.
#pragma once

#include <cstdint>
#include <string>

struct sparse_file;

// What a command's image is made ready as (the table of download commands
// says which for each command).
enum class ImageKind : uint32_t {
    None,            // the command loads no image
    File,            // the extracted file, sent as it is ("boot", "call")
    PartitionTable,  // the extracted file, once it reads as a partition table ("partition")
    Sparse,          // pieces that each fit the download limit ("flash")
    Memory,          // a copy of the bytes in memory ("fuse")
};

// Owned by the cache until package_release_images; callers only read it.
struct LoadedImage {
    ImageKind kind = ImageKind::None;
    sparse_file* const* pieces = nullptr;  // Sparse: null-terminated
    const uint8_t* bytes = nullptr;        // Memory
    int64_t size = 0;                      // File, PartitionTable and Memory
    int fd = -1;                           // the extracted temporary file
};

// What a command asks of the cache. Requests that agree in all of it share
// one entry, named "<command>_<image>_<limit>" (and "_<capacity>" for a
// sparse image).
struct ImageRequest {
    std::string command;    // the command word: names the entry and the "No enough download area" line
    std::string image;      // the package entry
    ImageKind kind = ImageKind::None;  // what to make it ready as (not None)
    int64_t limit = 0;      // the device's download limit (download_limit.h)
    uint64_t capacity = 0;  // Sparse: what its target holds, which bounds how far it may expand
};

// Download thread. The image `request` names, made ready as its kind says,
// from the cache or freshly extracted. False after the lines saying why, with
// the reason in `why` (as the "cannot load" line gives it); nothing is cached
// then.
bool image_cache_load(const ImageRequest& request, LoadedImage& out, std::string& why);

// Frees every cached image and closes its file; package_release_images
// calls it when the download engine stops.
void image_cache_release();

// Number of cached images (for tests).
size_t image_cache_size();
