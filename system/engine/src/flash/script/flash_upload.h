// Uploads of flash contents: a flash, or the whole flash group dumped in
// stages and split into one file per partition of the device's table.
#pragma once

#include <cstdint>
#include <string>

#include "flash/requests/transport.h"

constexpr uint32_t kUploadStageMax = 0x800000;

// A partition's geometry as the device reports it; 0 or -1 (logged).
int fastboot_query_partition(Transport& transport, const std::string& name, std::string& type,
                             int64_t& start, int64_t& size);

// Trims `text` and prefixes "0x" unless it already begins so.
std::string fastboot_normalize_hex(const std::string& text);

// Selects `flash`, names the window and uploads it through the stage file
// "<dir><flash>.flash.<start>", which is read into `data` and removed. `dir`
// is the device's upload place ("upload/" or a directory below it).
int fastboot_upload_stage(Transport& transport, const std::string& flash, uint32_t start,
                          uint32_t size, std::string& data, const std::string& dir = "upload/");

// The "upload" command: dumps `partition` ("all" of type "group", or a
// partition of type "flash") into `path`; "all" is also split into
// "<dir><name>.<type>" files. 0 or -1.
int upload_partition(Transport& transport, const std::string& partition, const std::string& path,
                     const std::string& dir = "upload/");

// Writes the files of the split of a group dump whose device table lies at
// `tableStart` into `dir`; 0 or -1 (logged).
int upload_split_partitions(const std::string& dump, int64_t tableStart, const std::string& dir = "upload/");
