// Package entries extracted with their zip checksum verified: the bytes pass
// through a sink once and the CRC-32 is summed on the way, so a member that
// changed on disk or in transfer never reaches a device. The zip library
// sums it too but does not compare it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct ZipArchive;
typedef ZipArchive* ZipArchiveHandle;
struct ZipEntry;

// Takes the next bytes of the entry in order; false stops the extraction
// (the sink puts its reason in the `why` it was given).
using ZipSink = std::function<bool(const uint8_t* data, size_t length, std::string& why)>;

// Extracts `entry` through `sink`. True when every byte went through and
// they are the entry's length and CRC-32; false with the reason in `why`.
// With `dataFd`, the member's data is read at its offsets from that file
// (the archive's own, read in place) rather than by the library.
bool zip_extract_checked(ZipArchiveHandle archive, ZipEntry& entry, const ZipSink& sink, std::string& why,
                         int dataFd = -1);

// The entry into a file at its current position, or into `size` bytes at `out`.
bool zip_extract_to_fd(ZipArchiveHandle archive, ZipEntry& entry, int fd, std::string& why, int dataFd = -1);
bool zip_extract_to_memory(ZipArchiveHandle archive, ZipEntry& entry, uint8_t* out, size_t size, std::string& why,
                           int dataFd = -1);
