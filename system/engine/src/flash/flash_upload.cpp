/*
 * Reads partitions back from a device. A partition's type, start and size come from device
 * variables, and its bytes arrive in stages of at most kUploadStageMax; each stage is queued as
 * useflash and ulstage commands plus an upload into a stage file, which is read back and removed.
 * upload_partition joins the stages into one buffer and writes it to `path`. For "all" it then
 * finds the partition table inside that buffer and writes each listed partition to its own file in
 * `dir`. One process-wide mutex makes uploads take turns.
 */
#include "flash/flash_upload.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "flash/actions.h"
#include "flash/client_util.h"
#include "flash/fastboot.h"
#include "flash/partition_json.h"
#include "platform/fd_io.h"
#include "platform/file_info.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace {

// "0x..." as a signed 64-bit number, the whole text used.
bool parse_hex64(const std::string& text, int64_t& value) {
    // Only a lowercase "0x" prefix is taken; errno rejects out-of-range values, and the end checks
    // require that hex digits fill the rest of the text.
    if (text.compare(0, 2, "0x") != 0) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 16);
    if (errno != 0 || end != text.c_str() + text.size() || end == text.c_str() + 2) return false;
    value = v;
    return true;
}

bool write_file(const std::string& path, const char* data, size_t length) {
    UniqueFd fd = fd_open_write(path);
    if (!fd.valid() || !fd_write_all(fd.get(), data, length)) return false;
    // The result of close_checked counts too, so an error first reported at close fails the write.
    return fd.close_checked() == 0;
}

// The whole of the file at `path` into `data`.
bool read_file(const std::string& path, std::string& data) {
    UniqueFd fd = fd_open_read(path);
    FileFacts facts;
    if (!fd.valid() || !file_facts_of(fd.get(), facts)) return false;
    // Sized from the length the file reports, then shrunk to the bytes actually read.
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
        // Each pass takes a full stage until less than one is left; e.g. two and a half stages'
        // worth needs three passes, the last one half-sized.
        uint32_t stageSize = static_cast<uint32_t>(std::min<int64_t>(left, kUploadStageMax));
        if (fastboot_upload_stage(transport, flash, offset, stageSize, stage, dir) != 0) return -1;
        // Stages are appended in order, so dump holds the flash's bytes contiguously from start.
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
        // Pass 0 queries "external" and each later pass "internal".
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

int write_piece(const std::string& dump, uint64_t position, uint32_t length, const std::string& file) {
    if (position > dump.size()) {
        fprintf(stderr, "write to '%s' failed\n", file.c_str());
        return -1;
    }
    // The length is clipped to what the dump holds: dump of 100 bytes, position 90 and length 20
    // write 10 bytes, and position 100 writes an empty file.
    size_t count = std::min<uint64_t>(length, dump.size() - position);
    if (!write_file(file, dump.data() + position, count)) {
        fprintf(stderr, "write to '%s' failed\n", file.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

bool upload_name_ok(const std::string& name) {
    // The explicit length 3 keeps the NUL in the search set, so a name with an embedded NUL is
    // refused along with '/' and '\\'.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string fastboot_normalize_hex(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string out = text.substr(begin, end - begin);
    // The prefix makes a bare answer read as hex: " 1000\n" becomes "0x1000", that is 4096.
    if (out.compare(0, 2, "0x") != 0) out = "0x" + out;
    return out;
}

int fastboot_query_partition(Transport& transport, const std::string& name, std::string& type,
                             int64_t& start, int64_t& size) {
    std::string typeText, sizeText, startText;
    // The outputs are assigned only after every read and both parses succeed, so on -1 they keep
    // their old values.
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
    // dir is prepended as is, so it must end with a separator; flash "external" at start 4096
    // gives the stage file "external.flash.4096".
    std::string file = dir + format_text("%s.%s.%d", flash.c_str(), "flash", static_cast<int32_t>(start));
    action_add_command(format_text("useflash:%s", flash.c_str()).c_str(),
                       format_text("prepare \"%s\" flash for uploading", flash.c_str()).c_str());
    // Start and size go as eight hex digits each: start 0x1000 and size 0x200 give
    // "ulstage:00001000:00000200".
    action_add_command(format_text("ulstage:%08x:%08x", start, size).c_str(),
                       format_text("upload stage for flash \"%s\", start=0x%08X, size=0x%08X",
                                    flash.c_str(), start, size)
                           .c_str());
    action_add_upload(file.c_str());
    // Runs every queued action, including the upload that writes the stage file; a nonzero result
    // abandons the stage before the file is read.
    if (action_run_all(transport) != 0) return -1;
    data.clear();
    if (!read_file(file, data)) return -1;
    // The stage file was only the way the bytes came in.
    if (!temp_file_remove(file)) return -1;
    return 0;
}

int upload_split_partitions(const std::string& dump, int64_t tableStart, const std::string& dir) {
    std::vector<PartitionRow> rows;
    // tableStart must lie inside the dump, and the parser sees only the bytes from there to the
    // dump's end.
    if (tableStart < 0 || static_cast<uint64_t>(tableStart) >= dump.size() ||
        partition_table_rows(reinterpret_cast<const uint8_t*>(dump.data()) + tableStart,
                             dump.size() - static_cast<size_t>(tableStart), rows) != 0) {
        fprintf(stderr, "Not a ptable file\n");
        return -1;
    }
    uint64_t flashBase = 0;
    uint64_t previousFlashSize = 0;
    for (const PartitionRow& row : rows) {
        // The "all" row produces no file.
        if (row.name == "all") continue;
        if (row.type == "flash") {
            // Each "flash" row starts a new flash: flashBase grows by the previous flash's size,
            // so later rows' starts are offsets into that flash's region of the dump; e.g. flashes
            // of 0x800 then 0x400 shift the rows after the second one by 0x800.
            flashBase += previousFlashSize;
            previousFlashSize = row.size;
        }
        if (!safe_file_part(row.name) || !safe_file_part(row.type)) {
            fprintf(stderr, "error: partition '%s' of type '%s' cannot name a file\n",
                    row.name.c_str(), row.type.c_str());
            return -1;
        }
        // One file per row, named "name.type" in dir.
        std::string file = dir + format_text("%s.%s", row.name.c_str(), row.type.c_str());
        fprintf(stderr, "extracting partition '%s' to '%s'\n", row.name.c_str(), file.c_str());
        uint64_t position = static_cast<uint32_t>(flashBase) + uint64_t(row.start);
        if (write_piece(dump, position, row.size, file) != 0) return -1;
        // A raw row whose size and vsize differ also gets "name.img", holding vsize bytes from the
        // same position.
        if (row.size != row.vsize && row.type == "raw") {
            file = dir + format_text("%s.%s", row.name.c_str(), "img");
            fprintf(stderr, "extracting image in '%s' to '%s'\n", row.name.c_str(), file.c_str());
            if (write_piece(dump, position, row.vsize, file) != 0) return -1;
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

    std::string dump;
    // Only "all" of type group walks every flash; a partition of type flash is read on its own,
    // and any other type fails.
    if (partition == "all" && type == "group") {
        if (dump_group(transport, size, dump, dir) != 0) return -1;
    } else if (type == "flash") {
        if (dump_flash(transport, partition, start, size, dump, dir) != 0) return -1;
    } else {
        fprintf(stderr, "not support upload sub-partition\n");
        return -1;
    }
    if (!write_file(path, dump.data(), dump.size())) {
        fprintf(stderr, "write to '%s' failed\n", path.c_str());
        return -1;
    }
    // Only "all" goes on to split; the ptable partition's start is then used as an offset into the
    // dump just written.
    if (partition != "all") return 0;

    int64_t tableStart = 0, tableSize = 0;
    if (fastboot_query_partition(transport, "ptable", type, tableStart, tableSize) != 0) return -1;
    return upload_split_partitions(dump, tableStart, dir);
}
