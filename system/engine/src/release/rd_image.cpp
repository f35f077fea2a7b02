/*
 * Builds the reliable-data image: a fixed-size buffer of 0xFF bytes with a header, a chain of
 * records and an end-marker word after the last record. Each record holds an id, a size word, a
 * name, a header check word and its data padded to 4 bytes. reldata_image_create writes the empty
 * image. reldata_image_add_record walks the chain to the marker, writes the record there and moves
 * the marker past it, then refreshes the header's used length, record count and Adler-32 checksum.
 * image_generate_rd reads each file a set names under the configuration root's reliabledata
 * directory and writes the finished image to a descriptor, while image_rd_entry_ok checks the same
 * set's existence and names without reading any file.
 */
#include "release/rd_image.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd_io.h"
#include "platform/file_info.h"
#include "platform/full_path.h"
#include "release/config_dir.h"
#include "release/generators.h"
#include "release/image_factory.h"

namespace {

// Where a record's header check word sits; the check covers the 33 words before it.
constexpr size_t kCheckOffset = 132;
// The low 24 bits of a record's size word hold its rounded data length; bits 24 and 25 hold how
// many pad bytes end that data.
constexpr uint32_t kLengthMask = 0x00FFFFFF;

// Little-endian read; callers keep at + 4 within the image.
uint32_t get32(const ReliableDataImage& image, size_t at) {
    const uint8_t* p = image.bytes + at;
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

void put32(ReliableDataImage& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image.bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offset of the end marker, found by stepping over the record headers, or 0
// when the steps leave the image.
size_t end_marker(const ReliableDataImage& image) {
    // The first word after the header is the marker in an empty image, so the walk ends at once.
    size_t at = kReldataHeaderSize;
    while (get32(image, at) != kReldataEndMarker) {
        // A header that would run past the image ends the walk before its size word is read.
        if (at + kReldataRecordHeaderSize > kReldataImageSize) return 0;
        at += kReldataRecordHeaderSize + (get32(image, at + 4) & kLengthMask);
        if (at + 4 > kReldataImageSize) return 0;
    }
    return at;
}

uint32_t header_check(const ReliableDataImage& image, size_t record) {
    uint32_t x = 0;
    // Each word is XORed in and then 1 is added: words 5 then 3 give (0^5)+1 = 6, then (6^3)+1 =
    // 6.
    for (size_t at = record; at < record + kCheckOffset; at += 4) x = (x ^ get32(image, at)) + 1;
    return x;
}

// Just past the last record's data, without its pad bytes.
uint32_t used_length(const ReliableDataImage& image, size_t marker) {
    uint32_t used = kReldataHeaderSize;
    for (size_t at = kReldataHeaderSize; at < marker;) {
        uint32_t size = get32(image, at + 4);
        uint32_t rounded = size & kLengthMask;
        // Recomputed for every record, so the last record's value remains: a record of 5 bytes has
        // rounded 8 and pad 3, so used is its data start plus 5.
        used = static_cast<uint32_t>(at + kReldataRecordHeaderSize + rounded - ((size >> 24) & 3));
        at += kReldataRecordHeaderSize + rounded;
    }
    return used;
}

// Adler-32 from the format word up to the first aligned end-marker word; a
// record whose data holds that word ends the sum early, as the device does.
uint32_t checksum(const ReliableDataImage& image) {
    // The scan begins after the format word, which is always summed; with no marker found it runs
    // to the image end.
    size_t end = 12;
    while (end + 4 <= kReldataImageSize && get32(image, end) != kReldataEndMarker) end += 4;
    // The zlib seed, 1, before any byte is summed.
    uLong sum = adler32(0L, Z_NULL, 0);
    return static_cast<uint32_t>(adler32(sum, image.bytes + 8, static_cast<uInt>(end - 8)));
}

// The whole of a regular file, or false (not openable: `opened` false).
bool read_record_file(const std::string& path, std::vector<uint8_t>& data, bool& opened) {
    // Non-blocking so that a FIFO in the tree cannot stall the job.
    UniqueFd fd = fd_open_read(path, true);
    FileFacts facts;
    // A descriptor that is not a regular file counts as not opened, so the caller reports an open
    // failure for it.
    opened = fd.valid() && file_facts_of(fd.get(), facts) && facts.regular;
    if (!opened) return false;
    // Larger files cannot fit: fail before reading them in.
    if (facts.size > kReldataMaxData) return false;
    data.resize(static_cast<size_t>(facts.size));
    // Short when it shrank while being read.
    return fd_read_up_to(fd.get(), data.data(), data.size()) == static_cast<int64_t>(data.size());
}

// The record set the entry's "use" names, or null.
const Json::Value* used_set(const Json::Value& entry) {
    const std::string use = entry["use"].asString();
    // Sets are matched by their "path" against the entry's "use"; the first match wins.
    if (release_is_list(entry["rd"], "rd"))
        for (const Json::Value& set : entry["rd"])
            if (set["path"].asString() == use) return &set;
    return nullptr;
}

// The record files of a set are read below root + "/reliabledata/" only.
bool names_safe(const Json::Value& set) {
    const std::string path = set["path"].asString();
    if (!release_config_name_safe(path)) {
        release_config_path_refused(path, "reliabledata");
        return false;
    }
    // Each record's file name gets the same check as the set's path, and the first refused one
    // stops the check.
    if (release_is_list(set["images"], "images"))
        for (const Json::Value& record : set["images"]) {
            const std::string name = record["image"].asString();
            if (!release_config_name_safe(name)) {
                release_config_path_refused(name, "reliabledata/" + path);
                return false;
            }
        }
    return true;
}

}  // namespace

std::unique_ptr<ReliableDataImage> reldata_image_create() {
    auto image = std::make_unique<ReliableDataImage>();
    // Bytes never written stay 0xFF, the same fill the pad bytes get.
    memset(image->bytes, 0xFF, sizeof image->bytes);
    put32(*image, 0, kReldataMagic);
    // An empty image keeps checksum 0 and used length 0; reldata_image_add_record sets both when
    // it adds the first record.
    put32(*image, 4, 0);
    put32(*image, 8, kReldataFormat);
    put32(*image, 12, 0);
    // The count word starts at 1, and each added record adds 1 to it.
    put32(*image, 16, 1);
    put32(*image, kReldataHeaderSize, kReldataEndMarker);
    return image;
}

int reldata_image_add_record(ReliableDataImage& image, uint32_t id, const char* name, const uint8_t* data,
                             size_t length) {
    size_t name_length = strlen(name);
    // The name needs room for its NUL, so a name of kReldataNameSize bytes or more is refused.
    if (name_length + 1 > kReldataNameSize) return -1;
    size_t at = end_marker(image);
    if (at == 0) return -1;
    if (length > kReldataMaxData) return -1;
    // Data is padded to 4 bytes: 5 bytes round to 8, with 3 pad bytes.
    size_t rounded = (length + 3) & ~size_t(3);
    size_t pad = rounded - length;
    // Room is needed for the header, the padded data and the new end marker after them.
    if (at + kReldataRecordHeaderSize + rounded + 4 > kReldataImageSize) return -1;

    uint8_t* record = image.bytes + at;
    // The data goes in first; the old marker at `at` is overwritten by the id below.
    if (length) memcpy(record + kReldataRecordHeaderSize, data, length);
    memset(record + kReldataRecordHeaderSize + length, 0xFF, pad);
    // Zeroing the name area and the check word leaves the name NUL-padded and keeps stale bytes
    // out of the header check.
    memset(record + 8, 0, kReldataRecordHeaderSize - 8);
    put32(image, at, id);
    // Pad 3 with rounded 8 gives the size word 0x03000008.
    put32(image, at + 4, static_cast<uint32_t>(((pad << 24) & 0x03000000) | (rounded & kLengthMask)));
    memcpy(record + 8, name, name_length);
    // The check is taken only after the id, size word and name are in place.
    put32(image, at + kCheckOffset, header_check(image, at));
    size_t marker = at + kReldataRecordHeaderSize + rounded;
    put32(image, marker, kReldataEndMarker);

    // The used length and count are written before the checksum, because the checksum covers them.
    put32(image, 12, used_length(image, marker));
    put32(image, 16, get32(image, 16) + 1);
    put32(image, 4, 0);
    put32(image, 4, checksum(image));
    // A record with no data returns 0, which image_generate_rd treats as a failure.
    return static_cast<int>(length);
}

// Any id text other than these two maps to kReldataIdOther.
uint32_t reldata_record_id(const char* id) {
    if (strcmp(id, "IMEI") == 0) return kReldataIdImei;
    if (strcmp(id, "MEP") == 0) return kReldataIdMep;
    return kReldataIdOther;
}

bool image_rd_entry_ok(const Json::Value& entry) {
    const Json::Value* set = used_set(entry);
    if (!set) {
        printf("error: reliabledata config with path \"%s\" not found.\n", entry["use"].asString().c_str());
        return false;
    }
    return names_safe(*set);
}

int image_generate_rd_entry(const Json::Value& entry, int fd, int depth) {
    const Json::Value* set = used_set(entry);
    // A missing set yields -1 with no error line of its own.
    return set ? image_generate_rd(*set, fd, depth) : -1;
}

int image_generate_rd(const Json::Value& set, int fd, int depth) {
    std::unique_ptr<ReliableDataImage> image = reldata_image_create();
    const std::string dir = release_config_root() + "/reliabledata/" + set["path"].asString() + "/";
    if (release_is_list(set["images"], "images")) {
        for (const Json::Value& element : set["images"]) {
            const std::string name = element["image"].asString();
            std::string path = dir + name;
            std::string absolute;
            // A path that cannot be made absolute leaves formed false, so the file is not read and
            // the open error below reports it.
            bool formed = full_path_lexical(path, absolute);
            if (formed) path = absolute;
            release_print_indent(depth + 1);
            printf("Reading image from \"%s\" ...\n", path.c_str());
            std::vector<uint8_t> data;
            bool opened = false;
            bool read = formed && read_record_file(path, data, opened);
            // An unopened or non-regular file gets the open error; a file that opened but was too
            // large or read short gets the read error below.
            if (!opened) {
                printf("error: open raw image \"%s\" failed.\n", path.c_str());
                return -1;
            }
            uint32_t id = reldata_record_id(element["id"].asString().c_str());
            if (!read || reldata_image_add_record(*image, id, name.c_str(), data.data(), data.size()) <= 0) {
                // No line end: the factory's failure line follows on the same line.
                printf("error: reading image file \"%s\" failed.", path.c_str());
                return -1;
            }
            release_print_indent(depth + 1);
            fputs("Done.\n", stdout);
        }
    }
    // A failed write must not leave a short image recorded as generated.
    return fd_write_all(fd, image->bytes, kReldataImageSize) ? 0 : -1;
}
