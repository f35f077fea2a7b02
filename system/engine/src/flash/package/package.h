// Release package reading for a download and the command list built from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

struct ZipArchive;
typedef ZipArchive* ZipArchiveHandle;
struct ZipEntry;

// Worker pool. Opens the package from `path` (UTF-8) or, when the path is
// empty, from `size` bytes at host address `address`; fills `result` with
// "commands" and "partitions". False when it cannot be opened.
bool package_open(const std::string& path, uintptr_t address, uint32_t size, Json::Value& result);

// Worker pool. Rebuilds the command list without the disabled groups.
bool commands_apply_groups(const Json::Value& disabledGroups, bool reboot);

// Loop thread, once the last device has closed after a download stop. Lets
// go of the package's copy too.
void package_release_images();

// Opens the archive of the stored package and (re)builds the command list
// from "download.json", checking every image entry. The archive stays open
// on success and is closed on every failure. A package named by its path is
// read from the package's own copy of the file (or, without room for one,
// from the file in place), taken by the open and kept until
// package_release_images; a later load takes the file again, and refuses it
// (logged) when it no longer holds the bytes the last successful
// package_open read.
bool package_load();

// The whole uncompressed entry `name`, or null (logged). `size` gets its length.
std::unique_ptr<uint8_t[]> package_read_entry(ZipArchiveHandle archive, const std::string& name,
                                              uint64_t& size);

// Any thread that may read `archive`. Looks entry `name` up for extraction as
// the zip format allows (zip64 local headers included); 0 or the zip
// library's error code.
int32_t package_find_entry(ZipArchiveHandle archive, const std::string& name, ZipEntry& entry);

// Any thread. Logs, once per package_load, that the file at the package's
// path no longer holds the bytes its copy was taken from (rewritten,
// truncated, replaced or removed); the devices go on with the copy.
void package_note_change();

// Any thread that may read `archive` (readers serialise, as for the
// library). Extracts `entry` into `fd` at its position, or into `size` bytes
// at `out`, its length and CRC-32 checked; false with the reason in `why`.
// From a package read in place, only while the file still holds the bytes
// the open announced.
bool package_extract_to_fd(ZipArchiveHandle archive, ZipEntry& entry, int fd, std::string& why);
bool package_extract_to_memory(ZipArchiveHandle archive, ZipEntry& entry, uint8_t* out, size_t size,
                               std::string& why);

// The line announcing the extraction of an entry of `length` bytes.
void package_log_extracting(const std::string& name, uint32_t length);

// The open archive of the current download, or null. Readers serialise their
// access (the image cache lock).
ZipArchiveHandle package_archive();

// The command list of the current download (an array). Written only by
// package_load and commands_apply_groups while no download thread runs.
const Json::Value& package_commands();
Json::Value& package_commands_mutable();

// A successful download start marks the package in use until
// package_release_images; opening or rebuilding meanwhile is refused.
void package_mark_in_use();
bool package_in_use();

// The most bytes an image flashed to `partition` may expand to: that
// partition's size in the package's partition table, else what the table's
// flash group (or its flashes together) holds, else the most any flash holds.
uint64_t package_partition_capacity(const std::string& partition);

// What a download keeps until its engine stops (the image cache, the upload
// places) is let go by `release`, which the engine registers at its init;
// package_release_images calls each, before the archive closes. A function
// registered again is not added twice.
void package_on_release(void (*release)());
