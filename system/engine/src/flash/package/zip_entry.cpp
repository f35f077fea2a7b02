#include "flash/package/zip_entry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <ziparchive/zip_archive.h>

#include "base/byte_order.h"
#include "platform/fd_io.h"
#include "platform/file_info.h"

namespace {

constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kDescriptorFlag = 0x0008;
constexpr uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kLongestComment = 0xFFFF;

bool same_name(const std::vector<uint8_t>& field, const std::string& name) {
    return field.size() == name.size() && std::equal(field.begin(), field.end(), name.begin(),
                                                     [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

// Bounded reads at an offset of the archive's file or memory block.
class Bytes {
public:
    explicit Bytes(const ZipBytes& b) : b_(b) {
        FileFacts facts;
        if (b.memory != nullptr)
            size_ = b.size;
        else if (b.fd >= 0 && file_facts_of(b.fd, facts))
            size_ = facts.size;
    }
    uint64_t size() const { return size_; }
    bool read(uint64_t at, size_t length, uint8_t* out) const {
        if (at > size_ || length > size_ - at) return false;
        if (length == 0) return true;
        if (b_.memory != nullptr) {
            memcpy(out, b_.memory + at, length);
            return true;
        }
        return fd_read_exact_at(b_.fd, at, out, length);
    }
    bool read(uint64_t at, size_t length, std::vector<uint8_t>& out) const {
        out.resize(length);
        return read(at, length, out.data());
    }

private:
    const ZipBytes& b_;
    uint64_t size_ = 0;
};

// What the central directory says of one member.
struct Central {
    uint16_t flags = 0, method = 0, time = 0, date = 0;
    uint32_t crc = 0, compressed = 0, uncompressed = 0, local = 0;
    uint64_t directoryStart = 0;
};

bool directory_of(const Bytes& bytes, ZipDirectory& d) {
    uint64_t size = bytes.size();
    if (size < kEndSize) return false;
    size_t span = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + kLongestComment));
    std::vector<uint8_t> tail;
    if (!bytes.read(size - span, span, tail)) return false;
    size_t end = span - kEndSize + 1;
    do {
        if (end-- == 0) return false;
    } while (le32(&tail[end]) != kEndSignature);
    const uint8_t* record = &tail[end];
    uint64_t endAt = size - span + end;
    d.count = le16(record + 10);
    d.size = le32(record + 12);
    d.start = le32(record + 16);
    return d.start <= endAt && d.size <= endAt - d.start;
}

bool each_central(const Bytes& bytes, const ZipDirectory& d,
                  const std::function<bool(const uint8_t* header, uint64_t at)>& each) {
    uint64_t at = d.start, directoryEnd = d.start + d.size;
    uint8_t h[kCentralHeaderSize];
    for (uint32_t i = 0; i < d.count; ++i) {
        if (directoryEnd - at < kCentralHeaderSize || !bytes.read(at, sizeof h, h) ||
            le32(h) != kCentralSignature)
            return false;
        uint64_t next = at + kCentralHeaderSize + le16(h + 28) + le16(h + 30) + le16(h + 32);
        if (next > directoryEnd) return false;
        if (!each(h, at)) return true;
        at = next;
    }
    return true;
}

// The central record of `name`, found from the end record as the library
// finds it (the last end signature within reach of the file's end).
bool find_central(const Bytes& bytes, const std::string& name, Central& c) {
    ZipDirectory d;
    if (!directory_of(bytes, d)) return false;
    bool found = false;
    std::vector<uint8_t> field;
    each_central(bytes, d, [&](const uint8_t* h, uint64_t at) {
        uint16_t nameLength = le16(h + 28);
        if (nameLength != name.size()) return true;
        if (!bytes.read(at + kCentralHeaderSize, nameLength, field)) return false;
        if (!same_name(field, name)) return true;
        c.flags = le16(h + 8);
        c.method = le16(h + 10);
        c.time = le16(h + 12);
        c.date = le16(h + 14);
        c.crc = le32(h + 16);
        c.compressed = le32(h + 20);
        c.uncompressed = le32(h + 24);
        c.local = le32(h + 42);
        c.directoryStart = d.start;
        found = true;
        return false;
    });
    return found;
}

// The sizes a local header gives: its own fields, or, where a field holds
// 0xFFFFFFFF, the 8-byte value of the zip64 extra field (uncompressed first,
// then compressed; a local header's record carries both). False when a
// marked field has no value.
bool local_sizes(const std::vector<uint8_t>& extra, uint32_t compressed32, uint32_t uncompressed32,
                 uint64_t& compressed, uint64_t& uncompressed) {
    compressed = compressed32;
    uncompressed = uncompressed32;
    if (compressed32 != kZip64Marker && uncompressed32 != kZip64Marker) return true;
    for (size_t at = 0; at + 4 <= extra.size();) {
        uint16_t id = le16(&extra[at]), length = le16(&extra[at + 2]);
        if (length > extra.size() - at - 4) return false;
        const uint8_t* body = extra.data() + at + 4;
        if (id == kZip64ExtraId) {
            if (length >= 16) {
                if (uncompressed32 == kZip64Marker) uncompressed = le64(body);
                if (compressed32 == kZip64Marker) compressed = le64(body + 8);
                return true;
            }
            // One value only: the one field that is marked.
            if (length < 8 || (compressed32 == kZip64Marker && uncompressed32 == kZip64Marker)) return false;
            if (uncompressed32 == kZip64Marker) uncompressed = le64(body);
            if (compressed32 == kZip64Marker) compressed = le64(body);
            return true;
        }
        at += 4 + length;
    }
    return false;
}

// A member without a data descriptor whose local header marks its sizes for
// the zip64 extra field, and agrees with its central record once they are
// read from there; `entry` is then filled from the central record, its data
// starting after the local header. The library's other checks hold too: the
// header's signature and name, and data that ends before the central
// directory. False for every other member (the library's lookup judges it).
bool read_zip64_local(const Bytes& bytes, const std::string& name, ZipEntry& entry) {
    Central c;
    if (!find_central(bytes, name, c)) return false;
    uint8_t h[kZipLocalHeaderSize];
    if (c.local >= c.directoryStart || c.directoryStart - c.local <= kZipLocalHeaderSize ||
        !bytes.read(c.local, sizeof h, h) || le32(h) != kZipLocalSignature)
        return false;
    uint32_t compressed32 = le32(h + 18), uncompressed32 = le32(h + 22);
    if ((le16(h + 6) & kDescriptorFlag) != 0 ||
        (compressed32 != kZip64Marker && uncompressed32 != kZip64Marker))
        return false;
    uint16_t nameLength = le16(h + 26), extraLength = le16(h + 28);
    uint64_t dataStart = c.local + kZipLocalHeaderSize + nameLength + extraLength;
    if (dataStart > c.directoryStart) return false;
    std::vector<uint8_t> field;
    if (nameLength != name.size() || !bytes.read(c.local + kZipLocalHeaderSize, nameLength, field) ||
        !same_name(field, name))
        return false;
    uint64_t compressed = 0, uncompressed = 0;
    if (!bytes.read(c.local + kZipLocalHeaderSize + nameLength, extraLength, field) ||
        !local_sizes(field, compressed32, uncompressed32, compressed, uncompressed))
        return false;
    if (le32(h + 14) != c.crc || compressed != c.compressed || uncompressed != c.uncompressed) return false;
    uint64_t room = c.directoryStart - dataStart;
    if (c.compressed > room || (c.method == kCompressStored && c.uncompressed > room)) return false;

    entry = ZipEntry{};
    entry.method = c.method;
    entry.mod_time = static_cast<uint32_t>(c.date) << 16 | c.time;
    entry.gpbf = c.flags;
    entry.has_data_descriptor = 0;
    entry.crc32 = c.crc;
    entry.compressed_length = c.compressed;
    entry.uncompressed_length = c.uncompressed;
    entry.offset = static_cast<off64_t>(dataStart);
    return true;
}

// The data descriptor after a member's data, with or without its signature,
// with 4- or 8-byte sizes: when one reading agrees with the central
// directory, the library is told there is none to check (it would read 8-byte
// sizes as 4-byte ones). Otherwise the entry stays as it is and the library's
// extraction refuses it.
void take_data_descriptor(const Bytes& bytes, ZipEntry& entry) {
    if (!entry.has_data_descriptor || entry.offset < 0) return;
    uint64_t at = static_cast<uint64_t>(entry.offset) +
                  (entry.method == kCompressStored ? entry.uncompressed_length : entry.compressed_length);
    if (at >= bytes.size()) return;
    uint8_t d[24] = {};
    size_t have = static_cast<size_t>(std::min<uint64_t>(sizeof d, bytes.size() - at));
    if (!bytes.read(at, have, d)) return;
    for (size_t start : {size_t(4), size_t(0)}) {
        if (start == 4 && le32(d) != kDescriptorSignature) continue;
        const uint8_t* p = d + start;
        bool narrow = start + 12 <= have && le32(p + 4) == entry.compressed_length &&
                      le32(p + 8) == entry.uncompressed_length;
        bool wide = start + 20 <= have && le64(p + 4) == entry.compressed_length &&
                    le64(p + 12) == entry.uncompressed_length;
        if (le32(p) == entry.crc32 && (narrow || wide)) {
            entry.has_data_descriptor = 0;
            return;
        }
    }
}

// What is wrong with the member `name` that the library refused with `rc`,
// read the way the library reads it; empty when the central directory has
// no such member.
std::string member_fault(const Bytes& bytes, const std::string& name, int32_t rc) {
    Central c;
    if (!find_central(bytes, name, c)) return std::string();
    char text[160];
    uint8_t h[kZipLocalHeaderSize];
    if (c.local >= c.directoryStart || c.directoryStart - c.local <= kZipLocalHeaderSize ||
        !bytes.read(c.local, sizeof h, h)) {
        snprintf(text, sizeof text, "bad local header: offset %u lies outside the members", c.local);
        return text;
    }
    if (le32(h) != kZipLocalSignature) {
        snprintf(text, sizeof text, "bad local header: no signature at offset %u", c.local);
        return text;
    }
    uint16_t nameLength = le16(h + 26), extraLength = le16(h + 28);
    std::vector<uint8_t> field;
    if (nameLength != name.size() || !bytes.read(c.local + kZipLocalHeaderSize, nameLength, field) ||
        !same_name(field, name))
        return "bad local header: its name differs from the central directory's";
    uint64_t dataStart = c.local + kZipLocalHeaderSize + nameLength + extraLength;
    if ((le16(h + 6) & kDescriptorFlag) != (c.flags & kDescriptorFlag))
        return "bad local header: its flags differ from the central directory's";
    if ((le16(h + 6) & kDescriptorFlag) == 0) {
        uint64_t compressed = 0, uncompressed = 0;
        if (!bytes.read(c.local + kZipLocalHeaderSize + nameLength, extraLength, field) ||
            !local_sizes(field, le32(h + 18), le32(h + 22), compressed, uncompressed))
            return "bad local header: its zip64 sizes are missing";
        if (le32(h + 14) != c.crc) {
            snprintf(text, sizeof text, "bad local header: CRC %08x where the central directory says %08x",
                     le32(h + 14), c.crc);
            return text;
        }
        if (compressed != c.compressed || uncompressed != c.uncompressed) {
            snprintf(text, sizeof text,
                     "bad local header: sizes %llu/%llu where the central directory says %u/%u (compressed/whole)",
                     static_cast<unsigned long long>(compressed), static_cast<unsigned long long>(uncompressed),
                     c.compressed, c.uncompressed);
            return text;
        }
    }
    if (dataStart > c.directoryStart || c.compressed > c.directoryStart - dataStart)
        return "its data runs past the central directory";
    return std::string("damaged (") + ErrorCodeString(rc) + ")";
}

// The last refusal of zip_find_entry on this thread, for its line.
struct Refusal {
    ZipArchiveHandle archive = nullptr;
    std::string name;
    std::string fault;  // empty: no such member
};
thread_local Refusal t_refusal;

int32_t refuse(ZipArchiveHandle archive, const std::string& name, std::string fault, int32_t rc) {
    t_refusal.archive = archive;
    t_refusal.name = name;
    t_refusal.fault = std::move(fault);
    return rc;
}

}  // namespace

std::string zip_refusal_line(ZipArchiveHandle archive, const std::string& name) {
    const Refusal& r = t_refusal;
    if (archive == nullptr || r.archive != archive || r.name != name || r.fault.empty())
        return "archive does not contain '" + name + "'\n";
    return "archive member '" + name + "' cannot be read: " + r.fault + "\n";
}

bool zip_find_directory(const ZipBytes& bytes, ZipDirectory& out) { return directory_of(Bytes(bytes), out); }

bool zip_for_each_central(const ZipBytes& bytes, const ZipDirectory& directory,
                          const std::function<bool(const uint8_t* header, uint64_t at)>& each) {
    return each_central(Bytes(bytes), directory, each);
}

int32_t zip_find_entry(ZipArchiveHandle archive, const ZipBytes& bytes, const std::string& name, ZipEntry& entry) {
    // Such a member is read here first: the library would refuse it, and
    // print a warning of its own on the process's standard error.
    Bytes source(bytes);
    int32_t rc = 0;
    if (!read_zip64_local(source, name, entry)) {
        entry = ZipEntry{};
        rc = FindEntry(archive, name, &entry);
        if (rc != 0) return refuse(archive, name, member_fault(source, name, rc), rc);
        take_data_descriptor(source, entry);
    }
    // The library would take such a member and fail its extraction with no
    // word of why.
    if (entry.method != kCompressStored && entry.method != kCompressDeflated)
        return refuse(archive, name, "unsupported compression method " + std::to_string(entry.method),
                      kZipUnsupportedMethod);
    return 0;
}
