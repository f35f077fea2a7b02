// The package check: reads the written package back as the download side
// does, replays its commands on a model of the product's flashes and holds
// the outcome against the configuration. Which words a script may hold and
// what each carries is the format's table (base/download_words.h): what a
// command does to the flashes follows from its word's row, save for the few
// words whose meaning is modelled by name (kMeanings). The images' own checks
// are in package_proof_images.cpp.
#include "release/package_proof.h"

#include <zlib.h>
#include <ziparchive/zip_archive.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>

#include "base/download_words.h"
#include "platform/fd_io.h"
#include "platform/file_info.h"
#include "platform/file_map.h"
#include "platform/temp_file.h"
#include "release/config_dir.h"
#include "release/device_image.h"
#include "release/package_proof_parts.h"

namespace package_proof {

bool fail(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    printf("error: package check: %s\n", line);
    return false;
}

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const Json::Value& member(const Json::Value& object, const char* key) {
    if (!object.isObject()) return Json::Value::nullSingleton();
    const Json::Value* found = object.find(key, key + strlen(key));
    return found ? *found : Json::Value::nullSingleton();
}

std::string text(const Json::Value& object, const char* key) {
    const Json::Value& v = member(object, key);
    return v.isString() || v.isNumeric() || v.isBool() ? v.asString() : std::string();
}

bool read_at(const Slice& slice, uint64_t at, void* out, size_t length) {
    if (at > slice.size || length > slice.size - at) return false;
    return fd_read_exact_at(slice.fd, slice.offset + at, out, length);
}

bool read_all(const Slice& slice, std::vector<uint8_t>& out, uint64_t limit) {
    if (slice.size > limit) return false;
    out.resize(static_cast<size_t>(slice.size));
    return out.empty() || read_at(slice, 0, out.data(), out.size());
}

int64_t first_difference(const Slice& a, const Slice& b) {
    constexpr size_t kChunk = 256 << 10;
    thread_local std::vector<uint8_t> x(kChunk), y(kChunk);
    const uint64_t common = std::min(a.size, b.size);
    for (uint64_t at = 0; at < common;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(common - at, kChunk));
        if (!read_at(a, at, x.data(), n) || !read_at(b, at, y.data(), n)) return static_cast<int64_t>(at);
        if (memcmp(x.data(), y.data(), n) != 0)
            for (size_t i = 0; i < n; ++i)
                if (x[i] != y[i]) return static_cast<int64_t>(at + i);
        at += n;
    }
    return a.size == b.size ? -1 : static_cast<int64_t>(common);
}

namespace {

using ull = unsigned long long;

// A name as a device's C string carries it: up to its first NUL.
std::string as_c_string(const std::string& s) { return s.substr(0, s.find('\0')); }

// A text field of a table row: up to its first NUL, or the whole field.
std::string field(const uint8_t* p, size_t size) {
    size_t n = 0;
    while (n < size && p[n]) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

const Row* find_row(const std::vector<Row>& table, const std::string& name) {
    for (const Row& r : table)
        if (r.name == name) return &r;
    return nullptr;
}

// The package entry a command's image is read from (the download side's rule).
std::string entry_name(const Json::Value& command) {
    const Json::Value& version = member(command, "version-bootrom");
    const std::string image = text(command, "image");
    return version.isNull() ? image : version.asString() + "/" + image;
}

// The word's "image" is an entry of the package (the format's fact, not the
// generator's).
bool is_image_word(const std::string& word) {
    const DownloadWord* row = download_word_named(word);
    return row && row->image == WordImage::Entry;
}

// What a command does to the flashes by what its row carries: a partition
// written with an image takes the image, one written without is erased.
bool writes_partition(const DownloadWord* row) { return row && row->partition == WordPartition::Writes; }
bool writes_image(const DownloadWord* row) { return writes_partition(row) && row->image == WordImage::Entry; }
bool erases(const DownloadWord* row) { return writes_partition(row) && row->image != WordImage::Entry; }

// Words that mean more to a device than their rows say, each modelled by
// name; a test holds them to words of the table a release writes.
const struct {
    const char* word;
    Meaning meaning;
} kMeanings[] = {
    {"partition", Meaning::Table},
    {"fuse", Meaning::Fuse},
    {"reboot", Meaning::Reboot},
};

// Marks [a, b) of `flash` as `extent` says, cutting what lay there before.
void set_range(FlashModel& flash, uint64_t a, uint64_t b, Extent extent) {
    if (a >= b) return;
    auto& m = flash.extents;
    auto it = m.lower_bound(a);
    if (it != m.begin()) {
        auto before = std::prev(it);
        if (before->second.end > a) {
            Extent tail = before->second;
            const uint64_t end = before->second.end;
            before->second.end = a;
            if (end > b) {
                tail.source += b - before->first;
                tail.end = end;
                m[b] = tail;
            }
        }
    }
    it = m.lower_bound(a);
    while (it != m.end() && it->first < b) {
        if (it->second.end > b) {
            Extent tail = it->second;
            tail.source += b - it->first;
            m.erase(it);
            m[b] = tail;
            break;
        }
        it = m.erase(it);
    }
    extent.end = b;
    m[a] = extent;
}

// The first range of bytes in [a, b) of `flash` that a command wrote, or null.
const std::pair<const uint64_t, Extent>* written_in(const FlashModel& flash, uint64_t a, uint64_t b) {
    auto it = flash.extents.upper_bound(a);
    if (it != flash.extents.begin()) --it;
    for (; it != flash.extents.end() && it->first < b; ++it)
        if (it->second.end > a && it->second.command >= 0) return &*it;
    return nullptr;
}

bool lower_contains(const std::string& s, const char* part) {
    std::string lower = s;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower.find(part) != std::string::npos;
}

bool erases_first(const Row& row) { return row.format == "ubi" || row.format == "ext4"; }

// Streams an entry through a CRC-32 into a scratch file.
struct Extraction {
    int fd;
    uLong crc;
    uint64_t length;
    bool written;
};

bool extract_chunk(const uint8_t* data, size_t size, void* cookie) {
    auto* x = static_cast<Extraction*>(cookie);
    x->crc = crc32(x->crc, data, static_cast<uInt>(size));
    if (!fd_write_all(x->fd, data, size)) {
        x->written = false;
        return false;
    }
    x->length += size;
    return true;
}

}  // namespace

Meaning word_meaning(const std::string& word) {
    for (const auto& m : kMeanings)
        if (word == m.word) return m.meaning;
    return Meaning::None;
}

std::vector<std::string> words_with_meanings() {
    std::vector<std::string> words;
    for (const auto& m : kMeanings) words.push_back(m.word);
    return words;
}

Proof::Proof(const ReleaseConfig& config, const std::string& package) : config_(config.description), path_(package) {}

Proof::~Proof() {
    if (zip_) CloseArchive(zip_);
}

bool Proof::run() {
    return read_flashes() && open_package() && entries_present() && commands_follow_template() &&
           table_follows_layout() && blocks_aligned() && replay() && images_meant() && cert_only_members() &&
           fota_entries();
}

bool Proof::read_flashes() {
    const Json::Value& flashes = member(config_, "flashes");
    if (!flashes.isArray()) return fail("the configuration lists no flashes");
    for (const Json::Value& f : flashes) {
        const Json::Value& config = member(f, "flash");
        FlashModel m;
        m.name = text(f, "name");
        m.type = text(config, "type");
        m.size = release_parse_size(member(config, "flashSize"));
        m.peb = release_parse_size(member(config, "pebSize"));
        m.min_io = release_parse_size(member(config, "minIoSize"));
        uint64_t erased = 0;
        if (parse_number(text(config, "erasedValue"), 0xFFFFFFFFu, erased)) m.erased = static_cast<uint8_t>(erased);
        flashes_.push_back(m);
    }
    return true;
}

bool Proof::open_package() {
    const int32_t opened = OpenArchive(path_.c_str(), &zip_);
    if (opened != 0) return fail("the package %s does not open: %s", quoted(path_).c_str(), ErrorCodeString(opened));
    const Slice* script = entry("download.json");
    if (!script) return false;
    std::vector<uint8_t> bytes;
    if (!read_all(*script, bytes)) return fail("download.json cannot be read");
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    if (!reader->parse(begin, begin + bytes.size(), &download_, &errors))
        return fail("download.json does not parse: %s", errors.c_str());
    if (!download_.isArray()) return fail("download.json is not a list of commands");
    const Slice* table = entry("partition.bin");
    return table && parse_table(*table, "partition.bin", table_);
}

bool Proof::has_entry(const std::string& name) {
    if (entries_.count(name)) return true;
    ZipEntry found;
    return FindEntry(zip_, name, &found) == 0;
}

const Slice* Proof::entry(const std::string& name) {
    auto cached = entries_.find(name);
    if (cached != entries_.end()) return &cached->second.slice;
    ZipEntry found;
    if (FindEntry(zip_, name, &found) != 0) {
        fail("the package has no entry %s", quoted(name).c_str());
        return nullptr;
    }
    if (const Slice* input = recorded_input(name, found.uncompressed_length, found.crc32)) return input;
    UniqueFd fd(temp_file_open_anonymous(temp_dir_path(), "kelvo_check"));
    if (!fd.valid()) {
        fail("no scratch file to read the entry %s into: %s", quoted(name).c_str(), strerror(errno));
        return nullptr;
    }
    Extraction x{fd.get(), crc32(0, nullptr, 0), 0, true};
    const int32_t rc = ProcessZipEntryContents(zip_, &found, extract_chunk, &x);
    if (rc != 0 || !x.written || x.length != found.uncompressed_length || x.crc != found.crc32) {
        fail("the entry %s does not read back whole: %s", quoted(name).c_str(),
             rc != 0 ? ErrorCodeString(rc) : !x.written ? "the scratch file cannot take it" : "its checksum differs");
        return nullptr;
    }
    PackageEntry& e = entries_[name];
    e.fd = std::move(fd);
    e.slice = Slice{e.fd.get(), 0, x.length};
    return &e.slice;
}

// An entry that holds an input image of the configuration is held against
// that file by the length and CRC-32 the archive records for it, which is
// what the download side checks its extraction against (and fails on): the
// large images are not inflated a second time, which would cost the release
// about a fifth of its time. An entry whose record matches no input file is
// extracted, and the images' checks say how it differs.
const Slice* Proof::recorded_input(const std::string& name, uint64_t length, uint32_t crc) {
    const Json::Value& images = member(config_, "images");
    if (!images.isArray()) return nullptr;
    for (const Json::Value& image : images) {
        std::string path;
        Slice file;
        uint32_t sum = 0;
        if (text(image, "io") != "in" || text(image, "image") != name || !input_path(image, path)) continue;
        UniqueFd fd = fd_open_read(path);
        FileFacts facts;
        if (!fd.valid() || !file_facts_of(fd.get(), facts) || !facts.regular || facts.size != length) continue;
        if (!crc_of(Slice{fd.get(), 0, length}, sum) || sum != crc) continue;
        inputs_.emplace(path, std::move(fd));
        Slice held;
        if (!open_input(path, held)) return nullptr;
        PackageEntry& e = entries_[name];
        e.slice = held;
        return &e.slice;
    }
    return nullptr;
}

// A large image is summed in pieces on a few threads of its own and the
// sums combined: the sum is what the check of a release of plain images
// costs, and it would take the release's wall time alone.
bool crc_of(const Slice& slice, uint32_t& crc) {
    if (slice.size == 0) {
        crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
        return true;
    }
    FileMap map;
    if (!map.map(slice.fd, slice.offset, slice.size)) return false;
    const Bytef* bytes = map.data();
    constexpr uint64_t kPiece = 8u << 20;
    const size_t pieces = static_cast<size_t>(std::min<uint64_t>(4, std::max<uint64_t>(1, slice.size / kPiece)));
    const uint64_t step = slice.size / pieces;
    auto piece_size = [&](size_t i) { return i + 1 < pieces ? step : slice.size - step * i; };
    std::vector<uLong> sums(pieces, 0);
    std::vector<std::thread> helpers;
    size_t started = 1;  // pieces from 1 to started - 1 run on a helper
    try {
        for (; started < pieces; ++started)
            helpers.emplace_back([&sums, bytes, step, started, size = piece_size(started)] {
                sums[started] = crc32_z(0, bytes + step * started, size);
            });
    } catch (const std::system_error&) {
        // No thread to be had: the rest is summed here.
    }
    for (size_t i = 0; i < pieces; ++i)
        if (i == 0 || i >= started) sums[i] = crc32_z(0, bytes + step * i, piece_size(i));
    for (std::thread& t : helpers) t.join();
    map.reset();
    uLong sum = sums[0];
    for (size_t i = 1; i < pieces; ++i) sum = crc32_combine(sum, sums[i], static_cast<z_off_t>(piece_size(i)));
    crc = static_cast<uint32_t>(sum);
    return true;
}

bool Proof::parse_table(const Slice& bytes, const std::string& what, std::vector<Row>& rows) {
    std::vector<uint8_t> b;
    if (!read_all(bytes, b, 1 << 20) || b.size() < 8 || le32(b.data()) != 0x41505442)
        return fail("%s is not a partition table", quoted(what).c_str());
    const uint32_t count = le32(b.data() + 4);
    if (count > 32 || 8 + 68ull * count > b.size())
        return fail("%s counts %u rows, more than a table or its %zu bytes hold", quoted(what).c_str(), count,
                    b.size());
    rows.clear();
    int flash = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = b.data() + 8 + 68 * i;
        Row r;
        r.name = field(e, 32);
        r.format = field(e + 32, 16);
        r.start = le32(e + 48);
        r.size = le32(e + 52);
        r.vstart = le32(e + 56);
        r.vsize = le32(e + 60);
        r.depth = le32(e + 64);
        if (i > 0 && !release_file_name_ok(r.name))
            return fail("%s names a partition %s, which cannot be a file name on the host, where an upload of "
                        "\"all\" writes each partition as upload/<name>.<format>",
                        quoted(what).c_str(), quoted(r.name).c_str());
        if (i > 0 && !release_file_name_ok("x" + r.format))
            return fail("%s gives partition %s the format %s, which cannot end a file name on the host, where an "
                        "upload of \"all\" writes each partition as upload/<name>.<format>",
                        quoted(what).c_str(), quoted(r.name).c_str(), quoted(r.format).c_str());
        if (r.format == "group") {
            r.flash = -1;
        } else if (r.format == "flash") {
            flash = -1;
            for (size_t f = 0; f < flashes_.size(); ++f)
                if (flashes_[f].name == r.name) flash = static_cast<int>(f);
            if (flash < 0)
                return fail("%s names the flash %s, which the product lacks", quoted(what).c_str(),
                            quoted(r.name).c_str());
            r.flash = flash;
        } else {
            if (flash < 0)
                return fail("%s holds the partition %s before any flash", quoted(what).c_str(), quoted(r.name).c_str());
            r.flash = flash;
        }
        if (r.flash >= 0) {
            const FlashModel& f = flashes_[r.flash];
            if (r.start > f.size || r.size > f.size - r.start)
                return fail("%s: partition %s (start 0x%llx, 0x%llx bytes) runs past the end of flash %s (0x%llx "
                            "bytes)",
                            quoted(what).c_str(), quoted(r.name).c_str(), ull(r.start), ull(r.size),
                            quoted(f.name).c_str(), ull(f.size));
        }
        rows.push_back(r);
    }
    return true;
}

const Json::Value* Proof::config_image(const std::string& id) const {
    const Json::Value& images = member(config_, "images");
    if (!images.isArray()) return nullptr;
    for (const Json::Value& image : images)
        if (image.isObject() && text(image, "name") == id) return &image;
    return nullptr;
}

std::string Proof::describe(size_t index) const {
    const Json::Value& c = download_[static_cast<Json::ArrayIndex>(index)];
    const std::string word = text(c, "command");
    const DownloadWord* row = download_word_named(word);
    std::string out = "command " + std::to_string(index + 1) + " (" + quoted(word);
    if (writes_image(row))
        out += " of " + quoted(text(c, "image")) + " into " + quoted(text(c, "partition"));
    else if (erases(row))
        out += " of " + quoted(text(c, "partition"));
    else if (is_image_word(word))
        out += " of " + quoted(text(c, "image"));
    return out + ")";
}

// What the download side checks when it opens the package: every image a
// command names is an entry.
bool Proof::entries_present() {
    for (Json::ArrayIndex i = 0; i < download_.size(); ++i) {
        const Json::Value& c = download_[i];
        const DownloadWord* row = download_word_named(text(c, "command"));
        if (text(c, "image").empty() || (row && row->image == WordImage::Output)) continue;
        if (!has_entry(entry_name(c)))
            return fail("%s names the entry %s, which the package lacks", describe(i).c_str(),
                        quoted(entry_name(c)).c_str());
    }
    return true;
}

// The download commands are the template's, one for one, naming the images
// and partitions the template names: what "the image meant for a partition"
// is rests on that.
bool Proof::commands_follow_template() {
    const Json::Value& templ = member(config_, "commands");
    const Json::ArrayIndex n = templ.isArray() ? templ.size() : 0;
    if (download_.size() != n)
        return fail("download.json holds %u commands, the template %u", download_.size(), n);
    for (Json::ArrayIndex i = 0; i < n; ++i) {
        const Json::Value& t = templ[i];
        const Json::Value& d = download_[i];
        const std::string word = text(t, "command");
        if (text(d, "command") != word)
            return fail("%s stands where the template has %s", describe(i).c_str(), quoted(word).c_str());
        if (is_image_word(word)) {
            const Json::Value* image = config_image(text(t, "name"));
            if (!image || text(d, "image") != text(*image, "image"))
                return fail("%s names an entry other than the file of the template's image %s", describe(i).c_str(),
                            quoted(text(t, "name")).c_str());
        }
        const DownloadWord* row = download_word_named(word);
        if (row && row->partition != WordPartition::None && text(d, "partition") != text(t, "partition"))
            return fail("%s names a partition other than the template's %s", describe(i).c_str(),
                        quoted(text(t, "partition")).c_str());
    }
    return true;
}

namespace {

struct LayoutNode {
    const Json::Value* node;
    uint32_t depth;
    int parent;
};

// The layout's nodes in the order of the table: a node, then its children,
// into flashes and parts (a leaf's own "partitions" are not partitions).
void layout_nodes(const Json::Value& node, uint32_t depth, int index, std::vector<LayoutNode>& out) {
    const Json::Value& children = member(node, "partitions");
    if (!children.isArray()) return;
    for (const Json::Value& c : children) {
        out.push_back({&c, depth + 1, index});
        const std::string format = text(c, "format");
        if (format == "flash" || format == "part") layout_nodes(c, depth + 1, static_cast<int>(out.size() - 1), out);
    }
}

}  // namespace

// partition.bin is the configuration's layout: a row per partition in the
// layout's order, with its name and format as the configuration writes them
// (what the device reads, up to a NUL), flashes of their flash files' sizes,
// each partition inside its parent and after its elder sibling, and the
// sizes the configuration fixes.
bool Proof::table_follows_layout() {
    std::vector<LayoutNode> nodes{{&member(config_, "partitions"), 0, -1}};
    layout_nodes(*nodes[0].node, 0, 0, nodes);
    if (nodes.size() != table_.size())
        return fail("partition.bin holds %zu rows, the layout %zu partitions (the group \"all\" and the flashes "
                    "included)",
                    table_.size(), nodes.size());
    std::map<int, uint64_t> sibling_end;  // by parent row
    std::set<std::string> names;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Row& row = table_[i];
        const Json::Value& node = *nodes[i].node;
        const std::string name = i == 0 ? "all" : text(node, "name");
        const std::string format = i == 0 ? "group" : text(node, "format");
        if (row.name != name)
            return fail("partition %s is read %s from row %zu of partition.bin", quoted(name).c_str(),
                        quoted(row.name).c_str(), i);
        if (row.format != format)
            return fail("partition %s of format %s is read with the format %s from partition.bin",
                        quoted(name).c_str(), quoted(format).c_str(), quoted(row.format).c_str());
        if (row.depth != nodes[i].depth)
            return fail("partition %s lies at depth %u in partition.bin, %u in the layout", quoted(name).c_str(),
                        row.depth, nodes[i].depth);
        if (!names.insert(name).second)
            return fail("two partitions are named %s: a device finds only the first", quoted(name).c_str());
        if (i == 0) continue;
        if (format == "group")
            return fail("partition %s has the format \"group\", which a device takes for all its flashes",
                        quoted(name).c_str());
        if (format == "flash") {
            const FlashModel& f = flashes_[row.flash];
            if (row.start != 0 || row.size != f.size)
                return fail("flash %s spans 0x%llx bytes from 0x%llx in partition.bin, its flash file gives 0x%llx",
                            quoted(name).c_str(), ull(row.size), ull(row.start), ull(f.size));
            continue;
        }
        const Row& parent = table_[nodes[i].parent];
        const uint64_t base = parent.format == "flash" ? 0 : parent.start;
        if (row.start < base || row.start + row.size > base + parent.size)
            return fail("partition %s (start 0x%llx, 0x%llx bytes) lies outside %s (start 0x%llx, 0x%llx bytes)",
                        quoted(name).c_str(), ull(row.start), ull(row.size), quoted(parent.name).c_str(), ull(base),
                        ull(parent.size));
        uint64_t& end = sibling_end[nodes[i].parent];
        if (row.start < end)
            return fail("partition %s (start 0x%llx) overlaps the partition before it, which ends at 0x%llx",
                        quoted(name).c_str(), ull(row.start), ull(end));
        end = row.start + row.size;
        const uint64_t fixed = release_parse_size(member(node, "size"));
        if (fixed != 0 && fixed != kReleaseSizeAuto && fixed != row.size)
            return fail("partition %s has 0x%llx bytes in partition.bin, the layout gives it 0x%llx",
                        quoted(name).c_str(), ull(row.size), ull(fixed));
    }
    return true;
}

// The erase unit of a flash is its flash file's "pebSize", the physical
// eraseblock: the flash information hands it to the device as the unit it
// erases by, UBI images are built for it and the layout rounds the sizes it
// derives to it ("sectorSize" and "blockSize" are only recorded). A device
// erases whole units, for an erase command and before it writes alike, so on
// every flash kind one rule holds: a partition that is erased or written
// (an "erase" or "flash" command, the device's erase before it flashes a
// "ubi" or "ext4" partition, an over-the-air update named in fota.json) must
// start and end on its flash's units, or erasing it takes bytes of a
// neighbour. A flash that gives no "pebSize" has no unit: an erase there, and
// a write to a NAND or NOR flash (which is erased before it is written), is
// refused. On a NAND flash, which keeps its bad blocks by eraseblock, every
// partition must lie on eraseblocks.
bool Proof::blocks_aligned() {
    struct Use {
        std::string why;
        bool erases;  // false: only written, which erases nothing where the flash has no eraseblocks
    };
    std::map<std::string, Use> used;  // by partition, the first reason met
    bool all = false;
    for (const Json::Value& c : download_) {
        const std::string word = text(c, "command"), partition = as_c_string(text(c, "partition"));
        const DownloadWord* row = download_word_named(word);
        if (!writes_partition(row)) continue;
        const std::string command = (strchr("aeiou", word[0]) ? "an " : "a ") + word + " command";
        if (erases(row)) used.emplace(partition, Use{command + " erases it", true});
        else used.emplace(partition, Use{command + " writes it", false});
        if (erases(row) && partition == "all") all = true;
    }
    const Json::Value& fota = member(config_, "fota");
    if (fota.isArray())
        for (const Json::Value& f : fota)
            used.emplace(text(f, "partition"), Use{"an over-the-air update writes it", false});
    for (const Row& row : table_) {
        if (row.flash < 0) continue;
        const FlashModel& flash = flashes_[row.flash];
        const bool nand = lower_contains(flash.type, "nand");
        auto found = find_row(table_, row.name) == &row ? used.find(row.name) : used.end();
        Use use{std::string(), true};
        if (nand)
            use.why = "it lies on a NAND flash";
        else if (erases_first(row))
            use.why = "a device erases it before flashing it";
        else if (found != used.end())
            use = found->second;
        else if (all && row.format == "flash")
            use.why = "an erase command erases it";
        if (use.why.empty()) continue;
        if (flash.peb == 0) {
            if (!use.erases && !lower_contains(flash.type, "nor")) continue;
            return fail("partition %s must start and end on eraseblocks (%s), but flash %s gives no eraseblock size "
                        "(\"pebSize\")",
                        quoted(row.name).c_str(), use.why.c_str(), quoted(flash.name).c_str());
        }
        if (row.start % flash.peb != 0 || row.size % flash.peb != 0)
            return fail("partition %s (start 0x%llx, 0x%llx bytes) does not start and end on the 0x%llx-byte "
                        "eraseblocks of flash %s, and %s",
                        quoted(row.name).c_str(), ull(row.start), ull(row.size), ull(flash.peb),
                        quoted(flash.name).c_str(), use.why.c_str());
    }
    return true;
}

bool Proof::erase_range(size_t index, FlashModel& flash, uint64_t start, uint64_t length, const char* what) {
    if (const auto* hit = written_in(flash, start, start + length))
        return fail("%s %s bytes 0x%llx-0x%llx of flash %s, which %s wrote", describe(index).c_str(), what,
                    ull(std::max(start, hit->first)), ull(std::min(start + length, hit->second.end)),
                    quoted(flash.name).c_str(), describe(static_cast<size_t>(hit->second.command)).c_str());
    set_range(flash, start, start + length, Extent{});
    return true;
}

bool Proof::write_runs(size_t index, const Row& row, const std::string& name, const std::vector<Run>& runs) {
    FlashModel& flash = flashes_[row.flash];
    for (const Run& r : runs) {
        const uint64_t a = row.start + r.at, b = a + r.length;
        if (const auto* hit = written_in(flash, a, b))
            return fail("%s writes over bytes 0x%llx-0x%llx of flash %s, which %s wrote", describe(index).c_str(),
                        ull(std::max(a, hit->first)), ull(std::min(b, hit->second.end)), quoted(flash.name).c_str(),
                        describe(static_cast<size_t>(hit->second.command)).c_str());
        set_range(flash, a, b, Extent{b, static_cast<int>(index), name, r.source});
    }
    return true;
}

// A UBI image or an ext4 file system must go into erased blocks: a device
// erases a partition before it flashes it only when the table gives it the
// format "ubi" or "ext4"; elsewhere an erase command must have erased the
// whole partition, or blocks of an earlier programming stay.
bool Proof::erased_before(size_t index, const Row& row, const std::string& name, const std::vector<Run>& runs) {
    // What a device writes first; blocks a sparse image leaves alone read as zeros.
    uint8_t head[kEraseKindHead] = {};
    for (const Run& r : runs)
        if (r.source < sizeof head &&
            !device_bytes(name, r.source, head + r.source, std::min<uint64_t>(r.length, sizeof head - r.source)))
            return fail("image %s cannot be read", quoted(name).c_str());
    const char* kind = release_erase_kind(head, sizeof head);
    if (!kind || erases_first(row)) return true;
    const FlashModel& flash = flashes_[row.flash];
    const uint64_t end = row.start + row.size;
    uint64_t pos = row.start;
    auto it = flash.extents.upper_bound(pos);
    if (it != flash.extents.begin()) --it;
    for (; pos < end && it != flash.extents.end() && it->first <= pos && it->second.command < 0; ++it)
        pos = std::max(pos, it->second.end);
    if (pos >= end) return true;
    return fail("%s writes a %s image into partition %s of format %s, which a device flashes without erasing it: "
                "bytes from 0x%llx of flash %s keep what an earlier programming left; give the partition the format "
                "\"%s\" or erase it with an erase command before",
                describe(index).c_str(), kind, quoted(row.name).c_str(), quoted(row.format).c_str(), ull(pos),
                quoted(flash.name).c_str(), kind);
}

bool Proof::flash_command(size_t index, const std::vector<Row>& table, bool adopted) {
    const Json::Value& c = download_[static_cast<Json::ArrayIndex>(index)];
    const std::string partition = as_c_string(text(c, "partition"));
    const Row* row = find_row(table, partition);
    if (!row)
        return fail("%s: the device's partition table has no partition %s%s", describe(index).c_str(),
                    quoted(partition).c_str(), adopted ? "" : " (no \"partition\" command came before it)");
    if (row->flash < 0) return fail("%s: a device flashes no group", describe(index).c_str());
    const std::string name = entry_name(c);
    const Slice* bytes = entry(name);
    if (!bytes) return false;
    std::vector<Run> runs;
    uint64_t extent = 0;
    if (!expand(name, *bytes, runs, extent)) return false;
    if (runs.empty()) return fail("%s writes nothing: image %s is empty", describe(index).c_str(), quoted(name).c_str());
    if (extent > row->size)
        return fail("%s writes 0x%llx bytes (the image as the device takes it, in whole blocks) into partition %s of "
                    "0x%llx bytes",
                    describe(index).c_str(), ull(extent), quoted(row->name).c_str(), ull(row->size));
    expanded_[name] = runs;
    if (erases_first(*row) &&
        !erase_range(index, flashes_[row->flash], row->start, row->size,
                     "(whose partition's format makes the device erase it first) erases"))
        return false;
    if (!erased_before(index, *row, name, runs) || !write_runs(index, *row, name, runs)) return false;
    rows_written_[index] = *row;
    wrote_[index] = true;
    return true;
}

// The commands in order on the model, as the download side and a device
// carry them out.
bool Proof::replay() {
    std::vector<Row> table;
    Row all;
    all.name = "all";
    all.format = "group";
    table.push_back(all);
    for (size_t f = 0; f < flashes_.size(); ++f) {
        Row r;
        r.name = flashes_[f].name;
        r.format = "flash";
        r.flash = static_cast<int>(f);
        r.size = flashes_[f].size;
        table.push_back(r);
    }
    bool adopted = false;
    rows_written_.assign(download_.size(), Row());
    wrote_.assign(download_.size(), false);
    int reboot = -1;
    for (Json::ArrayIndex i = 0; i < download_.size(); ++i) {
        const Json::Value& c = download_[i];
        const std::string word = text(c, "command");
        const Meaning meaning = word_meaning(word);
        if (meaning == Meaning::Reboot) {
            if (reboot < 0) reboot = static_cast<int>(i);
            continue;
        }
        if (reboot >= 0)
            return fail("%s follows the reboot of command %d: the device is gone by then", describe(i).c_str(),
                        reboot + 1);
        const DownloadWord* row = download_word_named(word);
        if (!row) return fail("%s: the download side knows no such command", describe(i).c_str());
        if (!row->released)
            return fail("%s: a release never writes this command, so no package of one holds it",
                        describe(i).c_str());
        if (meaning == Meaning::Table) {
            const Slice* bytes = entry(entry_name(c));
            const Slice* listed = entry("partition.bin");
            if (!bytes || !listed) return false;
            if (first_difference(*bytes, *listed) >= 0)
                return fail("%s sets a partition table other than partition.bin", describe(i).c_str());
            table = table_;
            adopted = true;
        } else if (writes_image(row)) {
            if (!flash_command(i, table, adopted)) return false;
        } else if (erases(row)) {
            const std::string partition = as_c_string(text(c, "partition"));
            const Row* target = find_row(table, partition);
            if (!target)
                return fail("%s: the device's partition table has no partition %s%s", describe(i).c_str(),
                            quoted(partition).c_str(), adopted ? "" : " (no \"partition\" command came before it)");
            if (target->flash < 0) {
                for (FlashModel& f : flashes_)
                    if (!erase_range(i, f, 0, f.size, "erases")) return false;
            } else if (!erase_range(i, flashes_[target->flash], target->start, target->size, "erases")) {
                return false;
            }
        }
        // Anything else leaves the flashes alone; its image is checked after the replay.
    }
    return true;
}

// Every image a command sends is the one the template means: the input
// file's bytes, or a generated image that holds what a device needs of it.
bool Proof::images_meant() {
    const Json::Value& templ = member(config_, "commands");
    for (Json::ArrayIndex i = 0; i < download_.size(); ++i) {
        const Json::Value& d = download_[i];
        const std::string word = text(d, "command");
        if (!is_image_word(word)) continue;
        const std::string id = text(templ[i], "name");
        const Json::Value* image = config_image(id);
        if (!image) return fail("%s: the template names no image %s", describe(i).c_str(), quoted(id).c_str());
        const std::string io = text(*image, "io"), format = text(*image, "format");
        const Meaning meaning = word_meaning(word);
        if (meaning == Meaning::Fuse && (io != "out" || format != "fuse"))
            return fail("%s fuses image %s, which is not the generated fuse image (io \"out\", format \"fuse\"): a "
                        "device would burn its bytes 64-95 as its root-key hash",
                        describe(i).c_str(), quoted(id).c_str());
        if (meaning == Meaning::Table && (io != "out" || format != "aptb"))
            return fail("%s sets image %s as the partition table, which is not the generated table (io \"out\", "
                        "format \"aptb\")",
                        describe(i).c_str(), quoted(id).c_str());
        const Slice* bytes = entry(entry_name(d));
        if (!bytes) return false;
        const FlashModel* flash = wrote_[i] ? &flashes_[rows_written_[i].flash] : nullptr;
        // A UBI image attaches only where the flash's eraseblocks begin,
        // whatever the format of the partition it is written to.
        if (flash && format == "ubi" && flash->peb && rows_written_[i].start % flash->peb != 0)
            return fail("%s writes ubi image %s at 0x%llx of flash %s, not where one of its 0x%llx-byte eraseblocks "
                        "begins",
                        describe(i).c_str(), quoted(id).c_str(), ull(rows_written_[i].start),
                        quoted(flash->name).c_str(), ull(flash->peb));
        if (checked_.insert(id + '\0' + (flash ? flash->name : std::string())).second &&
            !check_image(*image, *bytes, flash))
            return false;
    }
    return true;
}

// A certificate-only package's table of contents gives each member's place
// from the package's own start: wherever the package is flashed, the
// member's bytes must lie there, or the boot ROM authenticates other bytes.
bool Proof::cert_only_members() {
    const Json::Value& templ = member(config_, "commands");
    for (Json::ArrayIndex i = 0; i < download_.size(); ++i) {
        if (!wrote_[i]) continue;
        const std::string id = text(templ[i], "name");
        auto placed = placed_.find(id);
        if (placed == placed_.end()) continue;
        const Row& row = rows_written_[i];
        const FlashModel& flash = flashes_[row.flash];
        for (const PlacedMember& m : placed->second) {
            const Json::Value* image = config_image(m.image);
            const std::string name = image ? text(*image, "image") : std::string();
            const uint64_t at = row.start + m.offset;
            std::string holds;
            if (m.offset > flash.size || at > flash.size || m.size > flash.size - at) {
                holds = "the end of the flash";
            } else {
                auto it = flash.extents.upper_bound(at);
                if (it != flash.extents.begin()) --it;
                for (uint64_t pos = at; pos < at + m.size && holds.empty();) {
                    if (it == flash.extents.end() || it->first > pos || it->second.end <= pos) {
                        holds = "bytes no command wrote";
                    } else if (it->second.command < 0) {
                        holds = "erased bytes";
                    } else if (it->second.entry != name || it->second.source + (pos - it->first) != pos - at) {
                        holds = "bytes of " + quoted(it->second.entry) + " at its offset 0x";
                        char hex[24];
                        snprintf(hex, sizeof hex, "%llx", ull(it->second.source + (pos - it->first)));
                        holds += hex;
                    } else {
                        pos = it->second.end;
                        ++it;
                    }
                }
            }
            if (!holds.empty())
                return fail("%s puts certificate-only fip image %s into partition %s, whose table of contents then "
                            "points member %s (%s) at 0x%llx of flash %s, which holds %s",
                            describe(i).c_str(), quoted(id).c_str(), quoted(row.name).c_str(), quoted(m.image).c_str(),
                            m.kind.c_str(), ull(at), quoted(flash.name).c_str(), holds.c_str());
        }
    }
    return true;
}

// fota.json gives each over-the-air partition its virtual start and the
// entry of its image: the image flashed into it, or for a group the group
// image, which holds each flashed child's image at the child's place.
bool Proof::fota_entries() {
    const Json::Value& fota = member(config_, "fota");
    const Slice* bytes = entry("fota.json");
    if (!bytes) return false;
    std::vector<uint8_t> b;
    Json::Value listed;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!read_all(*bytes, b) ||
        !reader->parse(reinterpret_cast<const char*>(b.data()), reinterpret_cast<const char*>(b.data()) + b.size(),
                       &listed, &errors))
        return fail("fota.json does not parse");
    if (fota.isNull()) return listed.isNull() || fail("fota.json lists entries the configuration does not");
    if (!fota.isArray() || !listed.isArray() || listed.size() != fota.size())
        return fail("fota.json lists %u entries, the configuration %u", listed.isArray() ? listed.size() : 0,
                    fota.isArray() ? fota.size() : 0);
    const Json::Value& templ = member(config_, "commands");
    // The entry of the image the first command that writes one writes into `name`.
    auto flashed = [&](const std::string& name, std::string& out) {
        for (const Json::Value& t : templ)
            if (writes_image(download_word_named(text(t, "command"))) && text(t, "partition") == name) {
                const Json::Value* image = config_image(text(t, "name"));
                out = image ? text(*image, "image") : std::string();
                return image != nullptr;
            }
        return false;
    };
    for (Json::ArrayIndex k = 0; k < fota.size(); ++k) {
        const std::string name = text(fota[k], "partition");
        const Json::Value& e = listed[k];
        if (text(e, "partition") != name)
            return fail("fota.json entry %u is %s, the configuration's %s", k + 1,
                        quoted(text(e, "partition")).c_str(), quoted(name).c_str());
        const Row* row = find_row(table_, name);
        if (!row) continue;
        const uint64_t start = row->vstart == 0xFFFFFFFFu ? ~uint64_t(0) : row->vstart;
        if (!member(e, "start").isUInt64() || member(e, "start").asUInt64() != start)
            return fail("fota.json gives partition %s another start than its virtual start 0x%llx in partition.bin",
                        quoted(name).c_str(), ull(start));
        const std::string image = text(e, "image");
        if (row->format != "part") {
            std::string want;
            if (!flashed(name, want)) {
                if (!member(e, "image").isNull())
                    return fail("fota.json gives partition %s the image %s, though no command flashes it",
                                quoted(name).c_str(), quoted(image).c_str());
                continue;
            }
            if (image != want)
                return fail("fota.json gives partition %s the image %s, not %s that is flashed into it",
                            quoted(name).c_str(), quoted(image).c_str(), quoted(want).c_str());
            continue;
        }
        if (image != name + ".img")
            return fail("fota.json gives the group %s the image %s, not its group image %s", quoted(name).c_str(),
                        quoted(image).c_str(), quoted(name + ".img").c_str());
        const Slice* group = entry(image);
        if (!group) return false;
        if (group->size == 0)
            return fail("the group image %s of fota partition %s is empty: no command flashes a partition of it",
                        quoted(image).c_str(), quoted(name).c_str());
        if (group->size > row->size)
            return fail("the group image %s (0x%llx bytes) is larger than its partition %s (0x%llx bytes)",
                        quoted(image).c_str(), ull(group->size), quoted(name).c_str(), ull(row->size));
        if (!group_image(*row, image, *group)) return false;
    }
    return true;
}

// The deepest partition of `flash` that holds byte `at`.
const Row* Proof::row_at(int flash, uint64_t at) const {
    const Row* found = nullptr;
    for (const Row& r : table_)
        if (r.flash == flash && r.start <= at && at - r.start < r.size && (!found || r.depth > found->depth))
            found = &r;
    return found;
}

bool Proof::flash_bytes(const FlashModel& flash, uint64_t at, uint8_t* out, size_t length, const std::string& what) {
    auto it = flash.extents.upper_bound(at);
    if (it != flash.extents.begin()) --it;
    while (length > 0) {
        while (it != flash.extents.end() && it->second.end <= at) ++it;
        const bool inside = it != flash.extents.end() && it->first <= at;
        const uint64_t until = inside ? it->second.end : it != flash.extents.end() ? it->first : at + length;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, until - at));
        if (inside && it->second.command >= 0) {
            if (!device_bytes(it->second.entry, it->second.source + (at - it->first), out, n))
                return fail("image %s cannot be read", quoted(it->second.entry).c_str());
        } else if (flash.erased < 0) {
            return fail("%s holds bytes no image fills at 0x%llx of flash %s, but its flash file gives no erased value "
                        "(\"erasedValue\") to hold them against",
                        what.c_str(), ull(at), quoted(flash.name).c_str());
        } else {
            memset(out, flash.erased, n);
        }
        out += n;
        at += n;
        length -= n;
    }
    return true;
}

// An over-the-air update writes the group image over the group's partition,
// so it must be what a device holds there once the commands are done: each
// image as a device expands it (a sparse image's blocks, not its container)
// where a command wrote it, and the flash's erased value in every byte no
// image fills, up to the last byte a command wrote.
bool Proof::group_image(const Row& row, const std::string& name, const Slice& group) {
    const FlashModel& flash = flashes_[row.flash];
    const std::string what = "the group image " + quoted(name);
    if (const auto* hit = written_in(flash, row.start + group.size, row.start + row.size))
        return fail("%s (0x%llx bytes) ends before bytes 0x%llx-0x%llx of flash %s in its partition %s, which %s "
                    "wrote",
                    what.c_str(), ull(group.size), ull(std::max(row.start + group.size, hit->first)),
                    ull(std::min(row.start + row.size, hit->second.end)), quoted(flash.name).c_str(),
                    quoted(row.name).c_str(), describe(static_cast<size_t>(hit->second.command)).c_str());
    constexpr size_t kChunk = 256 << 10;
    std::vector<uint8_t> got(kChunk), want(kChunk);
    for (uint64_t at = 0; at < group.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(group.size - at, kChunk));
        if (!read_at(group, at, got.data(), n)) return fail("%s cannot be read", what.c_str());
        if (!flash_bytes(flash, row.start + at, want.data(), n, what)) return false;
        if (memcmp(got.data(), want.data(), n) != 0) {
            size_t i = 0;
            while (got[i] == want[i]) ++i;
            const uint64_t byte = row.start + at + i;
            const Row* child = row_at(row.flash, byte);
            const auto* hit = written_in(flash, byte, byte + 1);
            if (hit)
                return fail("%s does not hold image %s of partition %s at 0x%llx (a device holds 0x%02x there, the "
                            "group image 0x%02x)",
                            what.c_str(), quoted(hit->second.entry).c_str(), quoted(child->name).c_str(),
                            ull(at + i), want[i], got[i]);
            return fail("%s holds 0x%02x at 0x%llx, in partition %s, where no image is written: a group image holds "
                        "the erased value 0x%02x of flash %s there",
                        what.c_str(), got[i], ull(at + i), quoted(child->name).c_str(), want[i],
                        quoted(flash.name).c_str());
        }
        at += n;
    }
    return true;
}

}  // namespace package_proof

int release_prove_package(const ReleaseConfig& config, const std::string& package) {
    printf("Checking the package on a model of the device's flashes ...\n");
    bool ok = false;
    try {
        package_proof::Proof proof(config, package);
        ok = proof.run();
    } catch (const std::exception& e) {
        printf("error: package check: %s\n", e.what());
    }
    // Like every step of the pass, "Done." only after a step that went well.
    if (!ok) return -1;
    printf("Done.\n");
    return 0;
}
