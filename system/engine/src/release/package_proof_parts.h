// Inside the package check (release/package_proof.h): the package as read
// back, the model of the flashes, and the checks of each kind of image. Only
// package_proof.cpp and package_proof_images.cpp include this.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "base/byte_order.h"
#include "platform/unique_fd.h"
#include "release/release.h"

struct ZipArchive;
typedef ZipArchive* ZipArchiveHandle;

namespace package_proof {

// Prints "error: package check: " and the formatted text with a line end;
// returns false so that a check can end with `return fail(...)`.
bool fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A name in double quotes as a line can show it: control bytes (a NUL
// included) are written as \u00XX.
std::string quoted(const std::string& name);

// Text of an object's member (numbers and booleans as their text); empty
// for anything else, so that no lookup throws.
const Json::Value& member(const Json::Value& object, const char* key);
std::string text(const Json::Value& object, const char* key);

// A window of an open file: a package entry, an input image, or part of one.
struct Slice {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t size = 0;
    Slice sub(uint64_t at, uint64_t length) const { return Slice{fd, offset + at, length}; }
};

// Exactly `length` bytes at `at` of the slice (which must hold them).
bool read_at(const Slice& slice, uint64_t at, void* out, size_t length);
// The whole slice, for the small images (at most `limit` bytes).
bool read_all(const Slice& slice, std::vector<uint8_t>& out, uint64_t limit = 64u << 20);
// The offset of the first byte where `a` and `b` differ, the shorter size
// when one is a prefix of the other, or -1 when they are equal.
int64_t first_difference(const Slice& a, const Slice& b);

// Decimal, or hexadecimal after "0x"/"0X"; digits only, at most `limit`.
bool parse_number(const std::string& t, uint64_t limit, uint64_t& out);

// One row of a partition table, read as the download side reads it.
struct Row {
    std::string name, format;
    int flash = -1;  // index of its flash; -1 for the group, which spans them all
    uint64_t start = 0, size = 0;
    uint32_t vstart = 0, vsize = 0, depth = 0;
};

// What a flash holds after the commands so far, by byte range: bytes a
// command wrote (which image, from which of its bytes) or erased; ranges
// nobody touched hold whatever the device held before.
struct Extent {
    uint64_t end = 0;
    int command = -1;  // the command that wrote them; -1 when erased
    std::string entry;
    uint64_t source = 0;  // offset in the image as the device expands it
};

struct FlashModel {
    std::string name, type;
    uint64_t size = 0, peb = 0, min_io = 0;
    int erased = -1;  // the value of an erased byte; -1 when the flash file gives none
    std::map<uint64_t, Extent> extents;  // by start, never overlapping
};

// One run of bytes that a flash command writes: `length` bytes of the image
// as expanded, from `source`, at `at` within the partition. They are the
// entry's bytes from `data` (zeros past its end: a device pads a plain image
// to whole blocks), or with `fill` a 4-byte value repeated.
struct Run {
    uint64_t at = 0, length = 0, source = 0;
    uint64_t data = 0;
    bool fill = false;
    uint8_t pattern[4] = {};
};

// A member of a certificate-only firmware package and where its table of
// contents says the member lies, from the package's own start.
struct PlacedMember {
    std::string image;  // the member's image id
    std::string kind;
    uint64_t offset = 0, size = 0;
};

struct PackageEntry {
    UniqueFd fd;  // a scratch file holding the entry's bytes, or none when they are an input file's
    Slice slice;
};

// The CRC-32 of a slice's bytes (zlib's), or false when they cannot be read.
bool crc_of(const Slice& slice, uint32_t& crc);

// What a command word means to a device beyond what its row of the format's
// table (base/download_words.h) carries, as the check models it. A word of
// Meaning::None does to the flashes only what its row says: writes its image
// into its partition, erases its partition, or leaves the flashes alone.
enum class Meaning {
    None,
    Table,   // the device takes its image as its partition table
    Fuse,    // the device burns its image into its fuses, for good
    Reboot,  // the device is gone once it has done it
};
Meaning word_meaning(const std::string& word);
// Every word the check gives a meaning of its own.
std::vector<std::string> words_with_meanings();

class Proof {
public:
    Proof(const ReleaseConfig& config, const std::string& package);
    ~Proof();
    Proof(const Proof&) = delete;
    Proof& operator=(const Proof&) = delete;

    bool run();

    // Every format the check reads a generated image of: one reader for each
    // format of the generators' registry (release/generators.h).
    static std::vector<std::string> formats_read();

private:
    using Reader = bool (Proof::*)(const Json::Value& image, const Slice& bytes, const FlashModel* flash);
    struct FormatReader {
        const char* format;
        Reader read;
    };
    static const FormatReader kReaders[];

    // Reading the package and the configuration (package_proof.cpp).
    bool open_package();
    bool read_flashes();
    const Slice* entry(const std::string& name);
    bool has_entry(const std::string& name);
    bool parse_table(const Slice& bytes, const std::string& what, std::vector<Row>& rows);
    const Json::Value* config_image(const std::string& id) const;
    std::string describe(size_t index) const;

    // The steps of the check (package_proof.cpp).
    bool entries_present();
    bool commands_follow_template();
    bool table_follows_layout();
    bool blocks_aligned();
    bool replay();
    bool flash_command(size_t index, const std::vector<Row>& table, bool adopted);
    bool erase_range(size_t index, FlashModel& flash, uint64_t start, uint64_t length, const char* what);
    bool write_runs(size_t index, const Row& row, const std::string& entry, const std::vector<Run>& runs);
    bool erased_before(size_t index, const Row& row, const std::string& entry, const std::vector<Run>& runs);
    // `length` bytes of what a flash holds from `at` after the replay: an
    // image's bytes where a command wrote, the erased value elsewhere. False
    // after an error line when those bytes are not known.
    bool flash_bytes(const FlashModel& flash, uint64_t at, uint8_t* out, size_t length, const std::string& what);
    // `length` bytes from `source` of an entry as a device expands it.
    bool device_bytes(const std::string& entry, uint64_t source, uint8_t* out, size_t length);
    bool group_image(const Row& row, const std::string& name, const Slice& group);
    const Row* row_at(int flash, uint64_t at) const;
    bool images_meant();
    bool cert_only_members();
    bool fota_entries();

    // The images (package_proof_images.cpp).
    bool expand(const std::string& name, const Slice& bytes, std::vector<Run>& runs, uint64_t& extent);
    // 1 with the bytes an image must hold (its input file, or its package
    // entry), 0 when neither is at hand, -1 after an error line.
    int meant_bytes(const Json::Value& image, Slice& out);
    // An image of the configuration as the package holds it; `flash` is the
    // flash it is written to, null for an image that is sent, not flashed.
    bool check_image(const Json::Value& image, const Slice& bytes, const FlashModel* flash);
    bool check_input(const Json::Value& image, const Slice& bytes);
    // The readers of generated images, one for each format.
    bool check_aptb(const Json::Value& image, const Slice& bytes, const FlashModel* flash);
    bool check_fip(const Json::Value& image, const Slice& bytes, const FlashModel* flash);
    bool check_ubi(const Json::Value& image, const Slice& bytes, const FlashModel* flash);
    bool check_lzma(const Json::Value& image, const Slice& bytes, const FlashModel* flash);
    bool check_fuse(const Json::Value& image, const Slice& bytes, const FlashModel* flash);
    bool check_rd(const Json::Value& image, const Slice& bytes, const FlashModel* flash);
    bool check_finf(const Json::Value& image, const Slice& bytes, const FlashModel* flash);
    bool check_raw(const Json::Value& image, const Slice& bytes, const FlashModel* flash);
    bool open_input(const std::string& path, Slice& out);
    bool input_path(const Json::Value& image, std::string& path) const;
    const Slice* recorded_input(const std::string& name, uint64_t length, uint32_t crc);

    const Json::Value& config_;
    const std::string path_;
    ZipArchiveHandle zip_ = nullptr;
    std::map<std::string, PackageEntry> entries_;
    std::map<std::string, UniqueFd> inputs_;
    Json::Value download_;           // download.json
    std::vector<Row> table_;          // partition.bin
    std::vector<FlashModel> flashes_;
    std::vector<Row> rows_written_;   // per command: the row it wrote, if any
    std::vector<bool> wrote_;
    std::set<std::string> checked_;   // images checked already (id and flash)
    std::map<std::string, std::vector<PlacedMember>> placed_;  // by image id
    std::map<std::string, std::vector<Run>> expanded_;          // by entry: what a device writes of it
};

}  // namespace package_proof
