#include "flash/script/flash_upload.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "flash/client_util.h"
#include "flash/package/command_check.h"
#include "flash/package/partition_json.h"
#include "flash/requests/fastboot.h"
#include "flash/script/actions.h"
#include "platform/fd_io.h"
#include "platform/file_info.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace {

// "0x..." as a signed 64-bit number, the whole text used.
bool parse_hex64(const std::string& text, int64_t& value) {
    if (text.compare(0, 2, "0x") != 0) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 16);
    if (errno != 0 || end != text.c_str() + text.size() || end == text.c_str() + 2) return false;
    value = v;
    return true;
}

// An older file of the name `path` goes before an upload that makes it
// begins, so that a failure leaves nothing of another board under it. False
// (logged) when it is there and cannot go.
bool remove_older(const std::string& path) {
    if (temp_file_remove(path) || errno == ENOENT) return true;
    fprintf(stderr, "error: cannot remove the older '%s': %s\n", path.c_str(), strerror(errno));
    return false;
}

// The whole of the file at `path` into `data`.
bool read_file(const std::string& path, std::string& data) {
    UniqueFd fd = fd_open_read(path);
    FileFacts facts;
    if (!fd.valid() || !file_facts_of(fd.get(), facts)) return false;
    data.resize(static_cast<size_t>(facts.size));
    int64_t got = fd_read_up_to(fd.get(), &data[0], data.size());
    if (got < 0) return false;
    data.resize(static_cast<size_t>(got));
    return true;
}

// Dumps `size` bytes of `flash` from `start` in stages onto `dump`.
int dump_flash(Transport& transport, const std::string& flash, int64_t start, int64_t size,
               std::string& dump, const std::string& dir) {
    uint32_t offset = static_cast<uint32_t>(start);
    int64_t left = size;
    std::string stage;
    while (left > 0) {
        uint32_t stageSize = static_cast<uint32_t>(std::min<int64_t>(left, kUploadStageMax));
        if (fastboot_upload_stage(transport, flash, offset, stageSize, stage, dir) != 0) return -1;
        dump += stage;
        offset += stageSize;
        left -= stageSize;
    }
    return 0;
}

// Every flash of the group in turn, "external" first, until the group's size is used up.
int dump_group(Transport& transport, int64_t groupSize, std::string& dump, const std::string& dir) {
    int64_t remaining = groupSize;
    for (int pass = 0; remaining > 0; ++pass) {
        const char* flash = pass == 0 ? "external" : "internal";
        std::string type;
        int64_t start = 0, size = 0;
        if (fastboot_query_partition(transport, flash, type, start, size) != 0) return -1;
        // A flash of no size would never use the group up.
        if (remaining < size || size <= 0) {
            fprintf(stderr, "error flash size in partition table\n");
            return -1;
        }
        if (dump_flash(transport, flash, start, size, dump, dir) != 0) return -1;
        remaining -= size;
    }
    return 0;
}

// Split names come from the device: refuse anything that would leave "upload/".
bool safe_file_part(const std::string& part) {
    return part.find('/') == std::string::npos && part.find('\\') == std::string::npos;
}

// The files the split makes of one row of the device's table: the
// partition, and the image inside a raw partition whose image is smaller.
std::vector<std::string> split_files(const PartitionRow& row, const std::string& dir) {
    std::vector<std::string> files{dir + format_text("%s.%s", row.name.c_str(), row.type.c_str())};
    if (row.size != row.vsize && row.type == "raw")
        files.push_back(dir + format_text("%s.%s", row.name.c_str(), "img"));
    return files;
}

// The rows of the table at `tableStart` of `bytes` that name files; false
// when there is no table there.
bool split_rows(const uint8_t* bytes, size_t length, int64_t tableStart, std::vector<PartitionRow>& rows) {
    std::vector<PartitionRow> all;
    if (tableStart < 0 || static_cast<uint64_t>(tableStart) >= length ||
        partition_table_rows(bytes + tableStart, length - static_cast<size_t>(tableStart), all) != 0)
        return false;
    rows.clear();
    for (const PartitionRow& row : all)
        if (row.name != "all") rows.push_back(row);
    return true;
}

// The files the split of `rows` makes, where older ones lie: they go first,
// so that a split that fails half way leaves none of an older board's files
// beside this board's.
bool remove_older_split(const std::vector<PartitionRow>& rows, const std::string& dir) {
    for (const PartitionRow& row : rows)
        if (safe_file_part(row.name) && safe_file_part(row.type))
            for (const std::string& file : split_files(row, dir))
                if (!remove_older(file)) return false;
    return true;
}

// The older group dump at `path` and the partition files that its table (at
// `tableStart`, where this device keeps its own) names go before a new dump
// begins: a failure then leaves no file of another board under those names.
bool remove_older_group(const std::string& path, int64_t tableStart, const std::string& dir) {
    std::vector<PartitionRow> rows;
    if (UniqueFd old = fd_open_read(path); old.valid() && tableStart >= 0) {
        std::vector<uint8_t> table(partition_table_most_bytes());
        int64_t got = fd_read_at(old.get(), static_cast<uint64_t>(tableStart), table.data(), table.size());
        // Rows past what was read fail the table's own bounds check.
        if (got > 0) split_rows(table.data(), static_cast<size_t>(got), 0, rows);
    }
    return remove_older_split(rows, dir) && remove_older(path);
}

int write_piece(const std::string& dump, uint64_t position, uint32_t length, const std::string& file) {
    if (position > dump.size()) {
        fprintf(stderr, "write to '%s' failed\n", file.c_str());
        return -1;
    }
    size_t count = std::min<uint64_t>(length, dump.size() - position);
    if (!temp_file_write_whole(file, dump.data() + position, count)) {
        fprintf(stderr, "write to '%s' failed\n", file.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

std::string fastboot_normalize_hex(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string out = text.substr(begin, end - begin);
    if (out.compare(0, 2, "0x") != 0) out = "0x" + out;
    return out;
}

int fastboot_query_partition(Transport& transport, const std::string& name, std::string& type,
                             int64_t& start, int64_t& size) {
    std::string typeText, sizeText, startText;
    if (!fastboot_read_variable(transport, ("partition-type:" + name).c_str(), typeText)) {
        fprintf(stderr, "Can't determine partition type.\n");
        return -1;
    }
    if (!fastboot_read_variable(transport, ("partition-size:" + name).c_str(), sizeText)) {
        fprintf(stderr, "Unable to get partition size\n");
        return -1;
    }
    sizeText = fastboot_normalize_hex(sizeText);
    if (!fastboot_read_variable(transport, ("partition-start:" + name).c_str(), startText)) {
        fprintf(stderr, "Unable to get partition start\n");
        return -1;
    }
    startText = fastboot_normalize_hex(startText);
    int64_t startValue = 0, sizeValue = 0;
    if (!parse_hex64(startText, startValue)) {
        fprintf(stderr, "Couldn't parse partition(%s) start '%s'.\n", name.c_str(), startText.c_str());
        return -1;
    }
    if (!parse_hex64(sizeText, sizeValue)) {
        fprintf(stderr, "Couldn't parse partition(%s) size '%s'.\n", name.c_str(), sizeText.c_str());
        return -1;
    }
    type = typeText;
    start = startValue;
    size = sizeValue;
    return 0;
}

int fastboot_upload_stage(Transport& transport, const std::string& flash, uint32_t start,
                          uint32_t size, std::string& data, const std::string& dir) {
    if (!upload_name_ok(flash)) {
        fprintf(stderr, "error: flash '%s' cannot name a stage file in upload/\n", flash.c_str());
        return -1;
    }
    std::string file = dir + format_text("%s.%s.%d", flash.c_str(), "flash", static_cast<int32_t>(start));
    // A stage that writes no file must not read an older one.
    if (!remove_older(file)) return -1;
    action_add_command(format_text("useflash:%s", flash.c_str()).c_str(),
                       format_text("prepare \"%s\" flash for uploading", flash.c_str()).c_str());
    action_add_command(format_text("ulstage:%08x:%08x", start, size).c_str(),
                       format_text("upload stage for flash \"%s\", start=0x%08X, size=0x%08X",
                                    flash.c_str(), start, size)
                           .c_str());
    action_add_upload(file.c_str());
    if (action_run_all(transport) != 0) return -1;
    data.clear();
    if (!read_file(file, data)) return -1;
    // The stage file was only the way the bytes came in.
    if (!temp_file_remove(file)) return -1;
    return 0;
}

int upload_split_partitions(const std::string& dump, int64_t tableStart, const std::string& dir) {
    std::vector<PartitionRow> rows;
    if (!split_rows(reinterpret_cast<const uint8_t*>(dump.data()), dump.size(), tableStart, rows)) {
        fprintf(stderr, "Not a ptable file\n");
        return -1;
    }
    // Every name of the table goes first.
    if (!remove_older_split(rows, dir)) return -1;
    uint64_t flashBase = 0;
    uint64_t previousFlashSize = 0;
    for (const PartitionRow& row : rows) {
        if (row.type == "flash") {
            flashBase += previousFlashSize;
            previousFlashSize = row.size;
        }
        if (!safe_file_part(row.name) || !safe_file_part(row.type)) {
            fprintf(stderr, "error: partition '%s' of type '%s' cannot name a file\n",
                    row.name.c_str(), row.type.c_str());
            return -1;
        }
        std::vector<std::string> files = split_files(row, dir);
        fprintf(stderr, "extracting partition '%s' to '%s'\n", row.name.c_str(), files[0].c_str());
        uint64_t position = static_cast<uint32_t>(flashBase) + uint64_t(row.start);
        if (write_piece(dump, position, row.size, files[0]) != 0) return -1;
        if (files.size() > 1) {
            fprintf(stderr, "extracting image in '%s' to '%s'\n", row.name.c_str(), files[1].c_str());
            if (write_piece(dump, position, row.vsize, files[1]) != 0) return -1;
        }
    }
    return 0;
}

int upload_partition(Transport& transport, const std::string& partition, const std::string& path,
                     const std::string& dir) {
    // Uploads take turns: devices that share a place (no device known) would
    // otherwise read or remove one another's stage files.
    if (!upload_name_ok(partition)) {
        fprintf(stderr, "error: partition '%s' cannot name a file in upload/\n", partition.c_str());
        return -1;
    }
    static std::mutex uploads;
    std::lock_guard<std::mutex> turn(uploads);
    std::string type;
    int64_t start = 0, size = 0;
    if (fastboot_query_partition(transport, partition, type, start, size) != 0) return -1;

    const bool group = partition == "all" && type == "group";
    if (!group && type != "flash") {
        fprintf(stderr, "not support upload sub-partition\n");
        return -1;
    }
    // Older files of this upload's names go before it begins; the dump takes
    // its name only once whole.
    int64_t tableStart = 0;
    if (partition == "all") {
        // The device's table start, asked before the dump: it also finds the
        // files that an older dump of the group was split into.
        std::string tableType;
        int64_t tableSize = 0;
        if (fastboot_query_partition(transport, "ptable", tableType, tableStart, tableSize) != 0) return -1;
        if (!remove_older_group(path, tableStart, dir)) return -1;
    } else if (!remove_older(path)) {
        return -1;
    }
    std::string dump;
    int dumped =
        group ? dump_group(transport, size, dump, dir) : dump_flash(transport, partition, start, size, dump, dir);
    if (dumped != 0) return -1;
    if (!temp_file_write_whole(path, dump.data(), dump.size())) {
        fprintf(stderr, "write to '%s' failed\n", path.c_str());
        return -1;
    }
    if (partition != "all") return 0;
    return upload_split_partitions(dump, tableStart, dir);
}
