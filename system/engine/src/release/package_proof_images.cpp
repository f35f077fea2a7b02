// The package check's view of each image: how a device takes a flashed image
// (plain, or a sparse container it expands), the input file an "in" image
// must equal, and what decides whether a device boots from each generated
// kind. Not a second generator: it reads the images, it makes none.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <lzma/LzmaDec.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/fd_io.h"
#include "platform/file_info.h"
#include "platform/full_path.h"
#include "release/config_dir.h"
#include "release/generators.h"
#include "release/package_proof_parts.h"

namespace package_proof {

namespace {

using ull = unsigned long long;

constexpr uint64_t kDeviceBlock = 4096;  // a plain image goes to a device in whole blocks of this size

// The package format's identifier of each member kind a firmware package
// carries (kept here apart from the generator's table on purpose).
const struct {
    // `kind` is the text a fip member's "id" gives in the configuration; `uuid` is its identifier
    // text, which uuid_of turns into stored bytes.
    const char* kind;
    const char* uuid;
} kFipKinds[] = {
    {"BL2_IMAGE_ID", "5FF9EC0B-4D22-3E4D-A544-C39D81C73F0A"},
    {"SCP_BL2_IMAGE_ID", "9766FD3D-89BE-E849-AE5D-78A140608213"},
    {"BL31_IMAGE_ID", "47D4086D-4CFE-9846-9B95-2950CBBD5A00"},
    {"BL32_IMAGE_ID", "05D0E189-53DC-1347-8D2B-500A4B7A3E38"},
    {"BL32_EXTRA1_IMAGE_ID", "0B70C29B-2A5A-7840-9F65-0A5682738288"},
    {"BL32_EXTRA2_IMAGE_ID", "8EA87BB1-CFA2-3F4D-85FD-E7BBA50220D9"},
    {"BL33_IMAGE_ID", "D6D0EEA7-FCEA-D54B-9782-9934F234B6E4"},
    {"SCP_BL2U_IMAGE_ID", "65922703-2F74-E644-8DFF-579AC1FF0610"},
    {"BL2U_IMAGE_ID", "60B3EB37-C1E5-EA41-9DF3-19EDA11F6801"},
    {"NS_BL2U_IMAGE_ID", "4F511D11-2BE5-4E49-B4C5-83C2F715840A"},
    {"CP_IMAGE_ID", "77C4F476-1B94-417C-B343-B0EA443AACD7"},
    {"DSP_IMAGE_ID", "8ABD24EB-E069-4ACD-8815-30A950B93A2B"},
};

using Uuid = std::array<uint8_t, 16>;

// The stored bytes of a UUID text: its hexadecimal pairs in text order.
bool uuid_of(const std::string& kind, Uuid& out) {
    // Walks the table for the kind. An unknown kind returns false and leaves `out` as it was,
    // which check_fip reports as a kind no package knows.
    for (const auto& k : kFipKinds) {
        if (kind != k.kind) continue;
        size_t n = 0;
        // Dashes are skipped and at most 32 hex digits are taken. `n` counts digits, and digit n
        // fills byte n/2: an even n sets the high nibble, an odd n ors in the low one. A text
        // starting "12-34" gives bytes 0x12 then 0x34, with no reordering of the dashed groups.
        for (const char* p = k.uuid; *p && n < 32; ++p) {
            if (*p == '-') continue;
            // Letters are folded to lower case by setting bit 0x20, so 'A' and 'a' both give 10;
            // this relies on the table holding only hex digits and dashes.
            const int digit = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
            out[n / 2] = static_cast<uint8_t>(n % 2 ? (out[n / 2] | digit) : digit << 4);
            ++n;
        }
        return true;
    }
    return false;
}

// What a UBI header's checksum is: CRC-32 from all ones, not inverted.
uint32_t ubi_crc(const uint8_t* data, size_t length) {
    // zlib's crc32 starts from all ones and inverts its result at the end. XOR with all ones
    // undoes that final inversion, giving the value the UBI headers below are compared with.
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length))) ^ 0xFFFFFFFFu;
}

// Only a JSON bool or a nonzero number counts as set; a string such as "true", a null or a missing
// member counts as unset.
bool truthy(const Json::Value& v) {
    if (v.isBool()) return v.asBool();
    if (v.isNumeric()) return v.asDouble() != 0;
    return false;
}

// Lower-case digits, two per byte, high nibble first: bytes 0xAB 0x01 give "ab01". Used to print
// fip identifiers and hashes in failure lines.
std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// A text in a fixed field as the generators store it: up to its first NUL,
// cut to the field, the rest zero.
std::vector<uint8_t> fixed_field(const std::string& s, size_t size) {
    // Example: "nand" into 8 bytes gives n, a, n, d and four zeros. A 40-character text into 32
    // bytes keeps its first 32 with no terminating zero. check_finf and check_rd build the bytes
    // they compare this way.
    std::vector<uint8_t> f(size, 0);
    const std::string t = s.substr(0, s.find('\0'));
    memcpy(f.data(), t.data(), std::min(size, t.size()));
    return f;
}

// SHA-256 of the DER SubjectPublicKeyInfo of the private key in a PEM file.
bool public_key_hash(const std::string& path, uint8_t out[32]) {
    // The unique_ptr closes the file on every return below.
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), fclose);
    if (!f) return false;
    // The password callback returns 0, so an encrypted key fails to load here instead of
    // prompting. The key is freed by EVP_PKEY_free on every return.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_PrivateKey(f.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr), EVP_PKEY_free);
    // Empties OpenSSL's error queue so a failed or partial read leaves no stale errors for later
    // OpenSSL calls in the process.
    ERR_clear_error();
    if (!key) return false;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates `der` itself and fills it with the public key
    // derived from the private one. It is freed below with OPENSSL_free.
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0) return false;
    unsigned int digest = 0;
    // The digest length must come back as 32, the SHA-256 size that `out` holds.
    const bool ok = EVP_Digest(der, static_cast<size_t>(length), out, &digest, EVP_sha256(), nullptr) == 1 &&
                    digest == 32;
    OPENSSL_free(der);
    return ok;
}

// The LZMA decoder's allocator callbacks. The first argument, the allocator object, is ignored,
// and plain malloc and free do the work.
void* lzma_alloc(void*, size_t size) { return malloc(size); }
void lzma_free(void*, void* address) { free(address); }

}  // namespace

// Decimal, or hexadecimal after "0x"/"0X"; digits only, at most `limit`.
bool parse_number(const std::string& t, uint64_t limit, uint64_t& out) {
    // Example: "0x1F" sets base 16 and starts at index 2, giving 1 and then 31. "0x" alone or an
    // empty text has no digits and is refused. No sign, space or suffix is accepted.
    size_t i = 0;
    unsigned base = 10;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16, i = 2;
    if (i == t.size()) return false;
    uint64_t v = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        // Checking after each digit keeps v from wrapping. With v at most the limit before the
        // step, v*16+15 fits in 64 bits for the limits this file passes (0xFFFF and 0xFFFFFFFF).
        v = v * base + d;
        if (v > limit) return false;
    }
    // `out` is written only on success.
    out = v;
    return true;
}

// How a device takes a flashed image: a sparse container is expanded (its
// don't-care blocks left as they are), a plain image is written whole,
// padded with zeros to the next 4096-byte block. `extent` is how far it
// reaches from the partition's start. Each run says where its bytes come
// from, so that what a flash holds can be read back.
bool Proof::expand(const std::string& name, const Slice& bytes, std::vector<Run>& runs, uint64_t& extent) {
    // Cleared first, so a refused container leaves no partial runs for the caller.
    runs.clear();
    uint8_t h[28];
    // Anything shorter than a sparse header, or without its leading word, is a plain image.
    // Example: 5000 bytes gives an extent of (5000+4095)/4096*4096 = 8192, so the device writes
    // 3192 zero bytes after it. An empty image gets extent 0 and no run at all.
    if (bytes.size < 28 || !read_at(bytes, 0, h, 28) || le32(h) != 0xED26FF3Au) {
        extent = (bytes.size + kDeviceBlock - 1) / kDeviceBlock * kDeviceBlock;
        if (bytes.size > 0) runs.push_back(Run{0, extent, 0});
        return true;
    }
    // Each refusal names the image and the reason, and yields fail's result so every check below
    // can return it directly.
    auto refused = [&](const char* why) {
        return fail("image %s is a sparse container a device cannot take: %s", quoted(name).c_str(), why);
    };
    // Header fields are little-endian: 16-bit file-header and chunk-header sizes at 8 and 10, and
    // 32-bit block size, block count and chunk count at 12, 16 and 20. Larger header sizes are
    // allowed, because chunks start at file_header and chunk data at chunk_header.
    const uint32_t file_header = static_cast<uint16_t>(h[8] | h[9] << 8);
    const uint32_t chunk_header = static_cast<uint16_t>(h[10] | h[11] << 8);
    const uint64_t block = le32(h + 12), blocks = le32(h + 16), chunks = le32(h + 20);
    // The 16-bit field at offset 4 must be 1.
    if ((h[4] | h[5] << 8) != 1 || file_header < 28 || chunk_header < 12) return refused("its header is not one");
    // A multiple of 4 keeps each run's start on a 4-byte boundary, which device_bytes relies on to
    // index a fill pattern by offset.
    if (block == 0 || block % 4 != 0) return refused("its block size is not a multiple of 4");
    // `at` walks the container's bytes and `done` counts the output blocks covered so far. Runs
    // are appended in rising `done`, so `runs` stays sorted by source, as device_bytes' binary
    // search needs.
    uint64_t at = file_header, done = 0;
    for (uint64_t c = 0; c < chunks; ++c) {
        uint8_t ch[12];
        if (!read_at(bytes, at, ch, 12)) return refused("a chunk runs past its end");
        const uint32_t type = static_cast<uint16_t>(ch[0] | ch[1] << 8);
        const uint64_t count = le32(ch + 4), total = le32(ch + 8);
        // read_at succeeded at `at`, so at ≤ size and `bytes.size - at` cannot wrap; comparing
        // this way also avoids overflow in at + total.
        if (total < chunk_header || total > bytes.size - at) return refused("a chunk runs past its end");
        // `data` is the chunk's payload after its header. Example: with 4096-byte blocks, a raw
        // chunk of count 3 must carry exactly 12288 data bytes, so total = chunk_header + 12288.
        const uint64_t data = total - chunk_header, length = count * block;
        // A checksum chunk covers no blocks and carries four bytes, which are not otherwise
        // checked.
        if (type == 0xCAC4) {
            if (data != 4 || count != 0) return refused("a checksum chunk is malformed");
        } else {
            // `blocks - done < count` avoids the overflow that `done + count > blocks` could hit,
            // since done ≤ blocks holds throughout.
            if (count == 0 || blocks - done < count) return refused("its chunks do not cover its blocks");
            if (type == 0xCAC1 && data != length) return refused("a raw chunk holds other than its blocks");
            if (type == 0xCAC2 && data != 4) return refused("a fill chunk is malformed");
            if (type == 0xCAC3 && data != 0) return refused("a don't-care chunk holds data");
            if (type != 0xCAC1 && type != 0xCAC2 && type != 0xCAC3) return refused("a chunk is of no known type");
            // Don't-care chunks add no run but still advance `done`. This leaves a gap that
            // device_bytes refuses to read, since the flash keeps whatever it held there.
            if (type != 0xCAC3) {
                Run run;
                // `at` and `source` are both the device offset of the chunk's first block; `data`
                // is where its bytes start inside the container.
                run.at = run.source = done * block;
                run.length = length;
                run.data = at + chunk_header;
                run.fill = type == 0xCAC2;
                // A fill chunk's four pattern bytes repeat over the whole run.
                if (run.fill && !read_at(bytes, run.data, run.pattern, 4)) return refused("a fill chunk is malformed");
                runs.push_back(run);
            }
            done += count;
        }
        at += total;
    }
    // Every block must be covered by a raw, fill or don't-care chunk, and no byte may follow the
    // last chunk.
    if (done != blocks) return refused("its chunks do not cover its blocks");
    if (at != bytes.size) return refused("bytes follow its last chunk");
    extent = blocks * block;
    return true;
}

// Reads `length` bytes of what the device holds at offset `source` once image `name` is flashed,
// using the runs expand() recorded in expanded_. It fails when the image was never expanded, its
// package entry is missing, or any byte falls in a gap (a don't-care chunk) or past the last run.
bool Proof::device_bytes(const std::string& name, uint64_t source, uint8_t* out, size_t length) {
    auto found = expanded_.find(name);
    const Slice* bytes = found == expanded_.end() ? nullptr : entry(name);
    if (!bytes) return false;
    const std::vector<Run>& runs = found->second;
    // upper_bound finds the first run starting after `source`; stepping back one lands on the only
    // run that can contain it.
    auto run = std::upper_bound(runs.begin(), runs.end(), source,
                                [](uint64_t at, const Run& r) { return at < r.source; });
    if (run != runs.begin()) --run;
    // A read may span several runs. After each piece, `source` sits at the end of the current run,
    // so the next run must start exactly there or the test at the top of the loop refuses.
    while (length > 0) {
        if (run == runs.end() || source < run->source || source - run->source >= run->length) return false;
        const uint64_t within = source - run->source;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, run->length - within));
        if (run->fill) {
            // Runs start at multiples of the block size, itself a multiple of 4, so the offset
            // within the run picks the pattern byte: within 6 gives pattern[2].
            for (size_t i = 0; i < n; ++i) out[i] = run->pattern[(within + i) % 4];
        } else {
            const uint64_t from = run->data + within;
            // Bytes past the image's end read as zero. Example: a 5000-byte plain image read at
            // 4990 for 100 bytes copies 10 bytes and zeroes 90.
            const size_t held =
                from >= bytes->size ? 0 : static_cast<size_t>(std::min<uint64_t>(n, bytes->size - from));
            if (held && !read_at(*bytes, from, out, held)) return false;
            memset(out + held, 0, n - held);  // a plain image's padding to whole blocks
        }
        out += n;
        source += n;
        length -= n;
        ++run;
    }
    return true;
}

// Each path is opened once, and its descriptor is kept in inputs_ for the check's lifetime; only a
// regular file is accepted at that first open. The size is read again at every call, and the slice
// spans the whole file from offset 0.
bool Proof::open_input(const std::string& path, Slice& out) {
    auto cached = inputs_.find(path);
    if (cached == inputs_.end()) {
        UniqueFd fd = fd_open_read(path);
        FileFacts facts;
        if (!fd.valid() || !file_facts_of(fd.get(), facts) || !facts.regular)
            return fail("the input image %s cannot be read", quoted(path).c_str());
        cached = inputs_.emplace(path, std::move(fd)).first;
    }
    FileFacts facts;
    if (!file_facts_of(cached->second.get(), facts))
        return fail("the input image %s cannot be read", quoted(path).c_str());
    out = Slice{cached->second.get(), 0, facts.size};
    return true;
}

// An "in" image is its "path", or below the configuration's images folder
// (the version-bootrom copy first).
bool Proof::input_path(const Json::Value& image, std::string& path) const {
    // An explicit "path" must be a string that full_path_lexical can form into a full path; any
    // other non-null value fails.
    const Json::Value& given = member(image, "path");
    if (!given.isNull()) return given.isString() && full_path_lexical(given.asString(), path);
    const std::string images = release_config_root() + "/images/";
    const std::string name = text(image, "image");
    // Example: with version-bootrom "v2" and image "boot.bin", the first choice is
    // <root>/images/v2/boot.bin, else <root>/images/boot.bin. The fallback is taken without
    // testing that it exists, so a missing file is reported by open_input.
    const std::string versioned = images + text(member(config_, "values"), "version-bootrom") + "/" + name;
    path = file_exists(versioned) ? versioned : images + name;
    return true;
}

// Returns 1 with `out` set to the bytes an image's configuration fixes. Returns 0 when nothing
// fixes them: an "out" image the package has no entry of, or an io other than "in" and "out".
// Returns -1 after a failure line. Callers compare against the bytes on 1 and fall back to the
// format's own reader on 0.
int Proof::meant_bytes(const Json::Value& image, Slice& out) {
    const std::string io = text(image, "io");
    if (io == "out") {
        const std::string name = text(image, "image");
        // An absent entry means "not known", but an entry that exists and cannot be read is a
        // failure.
        if (!has_entry(name)) return 0;
        const Slice* bytes = entry(name);
        if (!bytes) return -1;
        out = *bytes;
        return 1;
    }
    if (io != "in") return 0;
    std::string path;
    if (!input_path(image, path))
        return fail("the input image %s has a path that cannot be formed", quoted(text(image, "name")).c_str()), -1;
    return open_input(path, out) ? 1 : -1;
}

// The check's own reader of each format, kept apart from the generators on
// purpose: a reader that shared a generator's code would share its mistakes.
const Proof::FormatReader Proof::kReaders[] = {
    {"aptb", &Proof::check_aptb}, {"finf", &Proof::check_finf}, {"fip", &Proof::check_fip},
    {"ubi", &Proof::check_ubi},   {"lzma", &Proof::check_lzma}, {"fuse", &Proof::check_fuse},
    {"rd", &Proof::check_rd},     {"raw", &Proof::check_raw},
};

// Formats are listed in the order of kReaders.
std::vector<std::string> Proof::formats_read() {
    std::vector<std::string> formats;
    for (const FormatReader& reader : kReaders) formats.push_back(reader.format);
    return formats;
}

// Dispatches one image's bytes. Empty bytes are refused for every io and format, "in" images must
// equal their input file, and "out" images go to their format's reader. `flash` is the flash the
// image is replayed on, or null where none applies, as for fip members.
bool Proof::check_image(const Json::Value& image, const Slice& bytes, const FlashModel* flash) {
    const std::string id = text(image, "name");
    if (bytes.size == 0) return fail("image %s (%s) is empty", quoted(id).c_str(), quoted(text(image, "image")).c_str());
    const std::string io = text(image, "io"), format = text(image, "format");
    if (io == "in") return check_input(image, bytes);
    if (io != "out") return fail("image %s has the io %s, neither \"in\" nor \"out\"", quoted(id).c_str(), quoted(io).c_str());
    for (const FormatReader& reader : kReaders)
        if (format == reader.format) return (this->*reader.read)(image, bytes, flash);
    // A format some generator makes but no reader covers is reported apart from a format nothing
    // makes.
    if (image_format_named(format))
        return fail("image %s has the format %s, which the package check has no reader of", quoted(id).c_str(),
                    quoted(format).c_str());
    return fail("image %s has the format %s, which no generator makes", quoted(id).c_str(), quoted(format).c_str());
}

bool Proof::check_aptb(const Json::Value& image, const Slice& bytes, const FlashModel*) {
    // The partition-table image must match the package's partition.bin entry byte for byte.
    const Slice* table = entry("partition.bin");
    if (!table) return false;
    return first_difference(bytes, *table) < 0 ||
           fail("image %s is a partition table other than partition.bin", quoted(text(image, "name")).c_str());
}

// A "raw" image is made empty, and an empty image is refused before its
// reader is asked: any bytes are not the format's.
bool Proof::check_raw(const Json::Value& image, const Slice& bytes, const FlashModel*) {
    // Reached only for a nonempty raw image, because check_image refuses empty bytes first, so it
    // always reports a failure.
    return fail("raw image %s holds 0x%llx bytes, where the format makes none", quoted(text(image, "name")).c_str(),
                ull(bytes.size));
}

bool Proof::check_input(const Json::Value& image, const Slice& bytes) {
    Slice file;
    // meant_bytes gives only 1 or -1 for an "in" image, so anything but 1 is a failure already
    // reported.
    if (meant_bytes(image, file) != 1) return false;
    // The same span of the same descriptor needs no byte comparison.
    if (file.fd == bytes.fd && file.offset == bytes.offset && file.size == bytes.size) return true;
    const int64_t at = first_difference(bytes, file);
    if (at < 0) return true;
    return fail("image %s: the package's copy (0x%llx bytes) differs from its input file (0x%llx bytes) at byte 0x%llx",
                quoted(text(image, "name")).c_str(), ull(bytes.size), ull(file.size), ull(at));
}

// A firmware package: its table of contents ends where the package ends,
// lists each member once under its kind's identifier and points at bytes
// inside the package that are the member's (a certificate-only package
// points at where the member lies in flash, which the replay checks), and
// every certificate lies inside it.
bool Proof::check_fip(const Json::Value& image, const Slice& bytes, const FlashModel*) {
    const std::string id = text(image, "name");
    const Json::Value& fip = member(image, "fip");
    const bool cert_only = truthy(member(fip, "certOnly"));
    uint8_t head[16];
    // The first 32-bit word of the 16-byte header must be the table-of-contents word; the other 12
    // header bytes are not checked.
    if (!read_at(bytes, 0, head, 16) || le32(head) != 0xAA640001u)
        return fail("fip image %s does not begin with a package's table of contents", quoted(id).c_str());
    struct Item {
        Uuid uuid;
        uint64_t offset, size;
        bool member;
    };
    std::vector<Item> items;
    uint64_t at = 16, end = 0;
    bool ended = false;
    // Each entry is 40 bytes: a 16-byte identifier, a 64-bit offset at 16 and a 64-bit size at 24,
    // with the last 8 bytes unread. An all-zero identifier ends the table, and its offset must
    // equal the package's length.
    while (!ended && at + 40 <= bytes.size) {
        uint8_t e[40];
        if (!read_at(bytes, at, e, 40)) break;
        at += 40;
        Item item;
        memcpy(item.uuid.data(), e, 16);
        item.offset = le64(e + 16);
        item.size = le64(e + 24);
        item.member = false;
        if (item.uuid == Uuid{}) {
            end = item.offset;
            ended = true;
        } else {
            items.push_back(item);
        }
    }
    if (!ended) return fail("fip image %s has no end to its table of contents", quoted(id).c_str());
    if (end != bytes.size)
        return fail("fip image %s: its table of contents ends the package at 0x%llx, but it holds 0x%llx bytes",
                    quoted(id).c_str(), ull(end), ull(bytes.size));
    // `toc_end` lies just past the terminating entry. Example: one member plus the terminator end
    // the table at 16 + 2*40 = 0x60, so in a 0x1000-byte package that member may lie at 0x60 with
    // up to 0xFA0 bytes.
    const uint64_t toc_end = at;
    auto inside = [&](const Item& item) {
        // offset ≤ size is tested first so `bytes.size - item.offset` cannot wrap. Member bytes
        // may not overlap the table itself.
        return item.offset >= toc_end && item.offset <= bytes.size && item.size <= bytes.size - item.offset;
    };
    std::vector<PlacedMember> placed;
    const Json::Value& members = member(fip, "images");
    if (members.isArray())
        for (const Json::Value& m : members) {
            const std::string kind = text(m, "id"), member_id = text(m, "image");
            Uuid uuid{};
            if (!uuid_of(kind, uuid))
                return fail("fip image %s: member %s has the kind %s, which no package knows", quoted(id).c_str(),
                            quoted(member_id).c_str(), quoted(kind).c_str());
            Item* found = nullptr;
            int count = 0;
            for (Item& item : items)
                if (item.uuid == uuid) found = &item, ++count;
            if (count != 1)
                return fail("fip image %s holds %d entries of kind %s (member %s), not one", quoted(id).c_str(), count,
                            kind.c_str(), quoted(member_id).c_str());
            // Marked so the sweep after the loop holds only unclaimed entries to its rule.
            found->member = true;
            const Json::Value* config = config_image(member_id);
            if (!config) return fail("fip image %s: no image %s", quoted(id).c_str(), quoted(member_id).c_str());
            if (found->size == 0)
                return fail("fip image %s packs member %s (%s) empty", quoted(id).c_str(), quoted(member_id).c_str(),
                            kind.c_str());
            // A certificate-only package's offsets are flash positions, not package ones. So only
            // the size is held to the image's here, and the placement is kept for the replay to
            // check.
            if (cert_only) {
                Slice meant;
                const int known = meant_bytes(*config, meant);
                if (known < 0) return false;
                if (known && meant.size != found->size)
                    return fail("certificate-only fip image %s gives member %s (%s) 0x%llx bytes, its image has 0x%llx",
                                quoted(id).c_str(), quoted(member_id).c_str(), kind.c_str(), ull(found->size),
                                ull(meant.size));
                placed.push_back(PlacedMember{member_id, kind, found->offset, found->size});
                continue;
            }
            if (!inside(*found))
                return fail("fip image %s: member %s (%s, 0x%llx bytes at 0x%llx) lies outside the package's 0x%llx "
                            "bytes",
                            quoted(id).c_str(), quoted(member_id).c_str(), kind.c_str(), ull(found->size),
                            ull(found->offset), ull(bytes.size));
            const Slice payload = bytes.sub(found->offset, found->size);
            Slice meant;
            const int known = meant_bytes(*config, meant);
            if (known < 0) return false;
            // An image whose bytes are not known (an "out" image with no package entry of its own)
            // is checked by its own format reader, without a flash.
            if (!known) {
                if (!check_image(*config, payload, nullptr)) return false;
            } else if (first_difference(payload, meant) >= 0) {
                return fail("fip image %s does not carry member %s (%s) as its image holds it", quoted(id).c_str(),
                            quoted(member_id).c_str(), kind.c_str());
            }
        }
    // Entries no configured member claims must still be nonempty and lie inside the package.
    for (const Item& item : items)
        if (!item.member && (item.size == 0 || !inside(item)))
            return fail("fip image %s: its entry %s (0x%llx bytes at 0x%llx) is not inside the package",
                        quoted(id).c_str(), hex(item.uuid.data(), 16).c_str(), ull(item.size), ull(item.offset));
    // placed_ records placements, under the image's name, only for certificate-only packages.
    if (cert_only) placed_[id] = placed;
    return true;
}

// A UBI image attaches only on the eraseblocks it was built for: an
// erase-counter header at the start of every eraseblock of the flash, the
// same header offsets in each, a volume table naming the configured volumes
// and each volume's blocks holding its image. An image that is not flashed
// has no eraseblocks to be held to.
bool Proof::check_ubi(const Json::Value& image, const Slice& bytes, const FlashModel* flashed) {
    // With no flash, there is no eraseblock size to hold the image to, so nothing is checked.
    if (!flashed) return true;
    const FlashModel& flash = *flashed;
    const std::string id = text(image, "name");
    const uint64_t peb = flash.peb;
    // The lower bound leaves room for a 64-byte erase-counter header and a 64-byte volume header;
    // the upper bound is 1 GiB.
    if (peb < 2 * 64 || peb > (1u << 30))
        return fail("ubi image %s is flashed to flash %s, whose flash file gives no usable eraseblock size",
                    quoted(id).c_str(), quoted(flash.name).c_str());
    if (bytes.size % peb != 0)
        return fail("ubi image %s (0x%llx bytes) is not a whole number of the 0x%llx-byte eraseblocks of flash %s",
                    quoted(id).c_str(), ull(bytes.size), ull(peb), quoted(flash.name).c_str());
    struct Block {
        uint64_t peb;
        uint32_t data_size, data_crc;
        uint8_t type;
    };
    std::map<uint32_t, std::map<uint32_t, Block>> volumes;
    uint32_t vid_offset = 0, data_offset = 0;
    for (uint64_t k = 0; k < bytes.size / peb; ++k) {
        uint8_t ec[64], vid[64];
        // Each erase-counter header needs its big-endian identifying word, a byte 4 of 1, and the
        // CRC of its first 60 bytes stored at 60.
        if (!read_at(bytes, k * peb, ec, 64) || be32(ec) != 0x55424923u || ec[4] != 1 || be32(ec + 60) != ubi_crc(ec, 60))
            return fail("ubi image %s: no UBI header begins its eraseblock %llu (at 0x%llx) where the 0x%llx-byte "
                        "eraseblocks of flash %s begin",
                        quoted(id).c_str(), ull(k), ull(k * peb), ull(peb), quoted(flash.name).c_str());
        // The big-endian words at 16 and 20 give where the volume header and the data start in the
        // eraseblock.
        const uint32_t vo = be32(ec + 16), dof = be32(ec + 20);
        if (k == 0) {
            vid_offset = vo;
            data_offset = dof;
            // The volume header must follow the 64-byte erase-counter header and end by the data
            // start. The data must start inside the block, and on the flash's I/O unit when one is
            // known (min_io 0 skips that test).
            if (vo < 64 || uint64_t(vo) + 64 > dof || dof >= peb || (flash.min_io && dof % flash.min_io != 0))
                return fail("ubi image %s: its headers (volume header at %u, data at %u) do not fit the 0x%llx-byte "
                            "eraseblocks and %llu-byte I/O unit of flash %s",
                            quoted(id).c_str(), vo, dof, ull(peb), ull(flash.min_io), quoted(flash.name).c_str());
        } else if (vo != vid_offset || dof != data_offset) {
            return fail("ubi image %s: its eraseblock %llu has other header offsets than the first", quoted(id).c_str(),
                        ull(k));
        }
        if (!read_at(bytes, k * peb + vid_offset, vid, 64) || be32(vid) != 0x55424921u ||
            be32(vid + 60) != ubi_crc(vid, 60))
            return fail("ubi image %s: its eraseblock %llu holds no volume header", quoted(id).c_str(), ull(k));
        // Blocks are indexed by volume id (at 8), then by logical block number (at 12). Each keeps
        // the data size (at 20), the data CRC (at 32) and the volume-type byte (at 5). A second
        // copy of one logical block is refused.
        if (!volumes[be32(vid + 8)].emplace(be32(vid + 12), Block{k, be32(vid + 20), be32(vid + 32), vid[5]}).second)
            return fail("ubi image %s holds block %u of volume %u twice", quoted(id).c_str(), be32(vid + 12),
                        be32(vid + 8));
    }
    // Logical block size. Example: 0x20000-byte eraseblocks with data at 0x1000 give 0x1F000 bytes
    // per logical block.
    const uint64_t leb = peb - data_offset;
    // The volume table is read from logical block 0 of the volume whose id is 0x7FFFEFFF.
    auto layout = volumes.find(0x7FFFEFFFu);
    if (layout == volumes.end() || !layout->second.count(0))
        return fail("ubi image %s has no volume table", quoted(id).c_str());
    const uint64_t table = layout->second[0].peb * peb + data_offset;
    const Json::Value& configured = member(image, "ubi");
    const Json::ArrayIndex n = configured.isArray() ? configured.size() : 0;
    // Each table record is 172 bytes, so all configured volumes must fit in one logical block.
    if (uint64_t(n) * 172 > leb) return fail("ubi image %s: its volume table cannot hold %u volumes", quoted(id).c_str(), n);
    for (Json::ArrayIndex i = 0; i < n; ++i) {
        const Json::Value& v = configured[i];
        const std::string name = text(v, "volume"), source = text(v, "image");
        uint8_t record[172];
        // A record must pass its CRC over 168 bytes stored at 168, have a nonzero first word and a
        // name length at 14 of at most 128, and carry the configured name at 16.
        if (!read_at(bytes, table + 172ull * i, record, 172) || be32(record + 168) != ubi_crc(record, 168) ||
            be32(record) == 0 || be16(record + 14) > 128 ||
            std::string(reinterpret_cast<const char*>(record + 16), be16(record + 14)) != name)
            return fail("ubi image %s: its volume table does not list volume %u as %s", quoted(id).c_str(), i,
                        quoted(name).c_str());
        // The type byte at 12 must be 2 for "static" and 1 for anything else.
        const uint8_t type = text(v, "type") == "static" ? 2 : 1;
        if (record[12] != type)
            return fail("ubi image %s: volume %s is not of the type %s", quoted(id).c_str(), quoted(name).c_str(),
                        quoted(text(v, "type")).c_str());
        // Configured volume i is held to volume id i. A std::map's keys are sorted and unique, so
        // a last key equal to count-1 means logical blocks 0 through count-1 are all present.
        const auto& blocks = volumes[i];
        if (blocks.empty() || blocks.rbegin()->first != blocks.size() - 1)
            return fail("ubi image %s: the blocks of volume %s are not all there", quoted(id).c_str(),
                        quoted(name).c_str());
        const Json::Value* config = config_image(source);
        Slice meant;
        const int known = config ? meant_bytes(*config, meant) : 0;
        if (known < 0) return false;
        if (known) {
            if (meant.size == 0)
                return fail("ubi image %s: volume %s holds image %s, which is empty", quoted(id).c_str(),
                            quoted(name).c_str(), quoted(source).c_str());
            // Example: a 0x30000-byte image with 0x1F000-byte logical blocks needs
            // (0x30000+0x1EFFF)/0x1F000 = 2 blocks.
            if (blocks.size() != (meant.size + leb - 1) / leb)
                return fail("ubi image %s: volume %s spans %zu blocks of 0x%llx bytes, its image %s 0x%llx bytes",
                            quoted(id).c_str(), quoted(name).c_str(), blocks.size(), ull(leb), quoted(source).c_str(),
                            ull(meant.size));
        }
        for (const auto& [lnum, block] : blocks) {
            const Slice data = bytes.sub(block.peb * peb + data_offset, leb);
            if (known) {
                // Only the part of a block the image fills is compared. In the example above,
                // block 1 compares min(0x1F000, 0x30000-0x1F000) = 0x11000 bytes, and the rest of
                // that block is not checked.
                const uint64_t from = uint64_t(lnum) * leb, length = std::min(leb, meant.size - from);
                if (first_difference(data.sub(0, length), meant.sub(from, length)) >= 0)
                    return fail("ubi image %s: block %u of volume %s differs from image %s", quoted(id).c_str(), lnum,
                                quoted(name).c_str(), quoted(source).c_str());
            } else if (block.type == 2) {
                std::vector<uint8_t> b;
                if (block.data_size > leb || !read_all(data.sub(0, block.data_size), b) ||
                    ubi_crc(b.data(), b.size()) != block.data_crc)
                    return fail("ubi image %s: block %u of volume %s fails its checksum", quoted(id).c_str(), lnum,
                                quoted(name).c_str());
            }
        }
    }
    return true;
}

// An LZMA image decodes to the length its header gives, and to the bytes of
// its input when those are at hand.
bool Proof::check_lzma(const Json::Value& image, const Slice& bytes, const FlashModel*) {
    const std::string id = text(image, "name");
    const std::string source = text(member(image, "lzma"), "image");
    uint8_t header[13];
    // The 13-byte header holds the five property bytes LzmaDec_Allocate takes (a property byte,
    // then a 32-bit dictionary size at 1), followed by the 64-bit decoded length at 5. Compressed
    // data starts at 13.
    if (!read_at(bytes, 0, header, 13)) return fail("lzma image %s is too short for its header", quoted(id).c_str());
    const uint64_t length = le64(header + 5);
    const Json::Value* config = config_image(source);
    if (!config) return fail("lzma image %s: no image %s", quoted(id).c_str(), quoted(source).c_str());
    Slice meant;
    const int known = meant_bytes(*config, meant);
    if (known < 0) return false;
    // A header length of 0 is refused just as an empty input image is.
    if (length == 0 || (known && meant.size == 0))
        return fail("lzma image %s compresses image %s, which is empty", quoted(id).c_str(), quoted(source).c_str());
    if (known && length != meant.size)
        return fail("lzma image %s says it holds 0x%llx bytes, its input %s has 0x%llx", quoted(id).c_str(),
                    ull(length), quoted(source).c_str(), ull(meant.size));
    // Capping the dictionary at 1 GiB before LzmaDec_Allocate bounds the memory a header can ask
    // for.
    if (le32(header + 1) > (1u << 30))
        return fail("lzma image %s asks for a dictionary of 0x%x bytes", quoted(id).c_str(), le32(header + 1));
    ISzAlloc alloc{lzma_alloc, lzma_free};
    CLzmaDec dec;
    LzmaDec_Construct(&dec);
    if (LzmaDec_Allocate(&dec, header, LZMA_PROPS_SIZE, &alloc) != SZ_OK)
        return fail("lzma image %s: its properties do not decode", quoted(id).c_str());
    // Frees the decoder's allocations on every return below. The decoder itself is on the stack,
    // so the deleter only calls LzmaDec_Free, and `alloc` lives until the function returns.
    std::unique_ptr<CLzmaDec, std::function<void(CLzmaDec*)>> owned(&dec, [&](CLzmaDec* d) { LzmaDec_Free(d, &alloc); });
    LzmaDec_Init(&dec);
    std::vector<uint8_t> in(64 << 10), out(256 << 10), want(256 << 10);
    uint64_t read = 13, decoded = 0;
    size_t in_pos = 0, in_len = 0;
    // Decoding stops once the header's length is produced; any input bytes left after that are not
    // checked.
    while (decoded < length) {
        // Input is refilled 64 KiB at a time, once the previous buffer is used up.
        if (in_pos == in_len && read < bytes.size) {
            in_len = static_cast<size_t>(std::min<uint64_t>(in.size(), bytes.size - read));
            if (!read_at(bytes, read, in.data(), in_len)) return fail("lzma image %s cannot be read", quoted(id).c_str());
            read += in_len;
            in_pos = 0;
        }
        // Each step produces at most 256 KiB and never goes past the header's length, so `want`
        // always has room for the matching span of the input image.
        SizeT out_len = static_cast<SizeT>(std::min<uint64_t>(out.size(), length - decoded));
        SizeT took = in_len - in_pos;
        ELzmaStatus status;
        if (LzmaDec_DecodeToBuf(&dec, out.data(), &out_len, in.data() + in_pos, &took, LZMA_FINISH_ANY, &status) != SZ_OK)
            return fail("lzma image %s does not decode (after 0x%llx of its 0x%llx bytes)", quoted(id).c_str(),
                        ull(decoded), ull(length));
        in_pos += took;
        // No progress in a step means the input ran out, or the decoder stalled, before the full
        // length.
        if (out_len == 0 && took == 0)
            return fail("lzma image %s ends after 0x%llx of its 0x%llx bytes", quoted(id).c_str(), ull(decoded),
                        ull(length));
        // Each decoded piece is compared with the same span of the input image, so decoding stops
        // at the first piece that differs.
        if (known && (!read_at(meant, decoded, want.data(), out_len) || memcmp(out.data(), want.data(), out_len) != 0))
            return fail("lzma image %s decodes to other bytes than image %s", quoted(id).c_str(),
                        quoted(source).c_str());
        decoded += out_len;
    }
    return true;
}

// The fuse image: 128 bytes, zero but for bytes 64-95 (32-63 the device
// fills with random bytes), which must be the key set's root-key hash and
// the hash of the root key that signs: a device burns them for good.
bool Proof::check_fuse(const Json::Value& image, const Slice& bytes, const FlashModel*) {
    const std::string id = text(image, "name");
    uint8_t fuse[128];
    // A fuse image must be exactly 128 bytes.
    if (bytes.size != 128 || !read_at(bytes, 0, fuse, 128))
        return fail("fuse image %s is 0x%llx bytes, not the 128 a device fuses", quoted(id).c_str(), ull(bytes.size));
    // Bytes 0–63 and 96–127 must be zero; only 64–95 may hold the hash.
    for (int i = 0; i < 128; ++i)
        if (fuse[i] != 0 && (i < 64 || i >= 96))
            return fail("fuse image %s holds a byte other than zero at %d", quoted(id).c_str(), i);
    const Json::Value& security = member(config_, "security");
    // The root-key hash file is read through open_input, so its descriptor is cached like an input
    // image's; only its first 32 bytes count.
    const std::string hash_path = text(security, "rootPkHash");
    uint8_t hash[32];
    Slice file;
    if (!open_input(hash_path, file)) return false;
    if (file.size < 32 || !read_at(file, 0, hash, 32))
        return fail("the key set's root-key hash %s holds fewer than 32 bytes", quoted(hash_path).c_str());
    if (memcmp(hash, fuse + 64, 32) != 0)
        return fail("fuse image %s carries the hash %s, not the key set's root-key hash %s of %s", quoted(id).c_str(),
                    hex(fuse + 64, 32).c_str(), hex(hash, 32).c_str(), quoted(hash_path).c_str());
    std::string root_key;
    const Json::Value& keys = member(security, "keys");
    // The last key entry with option "--rot-key" names the key file in its "param", a PEM private
    // key.
    if (keys.isArray())
        for (const Json::Value& k : keys)
            if (text(k, "option") == "--rot-key") root_key = text(k, "param");
    if (root_key.empty())
        return fail("the key set names no root key (--rot-key) to hold fuse image %s against", quoted(id).c_str());
    uint8_t key_hash[32];
    if (!public_key_hash(root_key, key_hash))
        return fail("the root key %s does not load", quoted(root_key).c_str());
    // The hash file and the root key must both give the fused hash, so a key set whose hash file
    // and root key disagree fails here.
    if (memcmp(key_hash, fuse + 64, 32) != 0)
        return fail("fuse image %s carries the hash %s, not that of the root key %s (%s)", quoted(id).c_str(),
                    hex(fuse + 64, 32).c_str(), quoted(root_key).c_str(), hex(key_hash, 32).c_str());
    return true;
}

// The reliable-data image: 64 KiB, its header, one record per configured
// file in order with that file's bytes, the end marker and the checksum.
bool Proof::check_rd(const Json::Value& image, const Slice& bytes, const FlashModel*) {
    const std::string id = text(image, "name"), use = text(image, "use");
    const Json::Value* set = nullptr;
    const Json::Value& sets = member(image, "rd");
    // The first reliable-data set whose "path" equals the image's "use" is taken.
    if (sets.isArray())
        for (const Json::Value& s : sets)
            if (!set && text(s, "path") == use) set = &s;
    if (!set) return fail("rd image %s: no reliable-data set has the path %s", quoted(id).c_str(), quoted(use).c_str());
    std::vector<uint8_t> b;
    if (bytes.size != 65536 || !read_all(bytes, b))
        return fail("rd image %s is 0x%llx bytes, not 65536", quoted(id).c_str(), ull(bytes.size));
    // Header words: an identifying word at 0, the checksum at 4, a fixed word at 8, the used
    // length at 12 and the record count plus one at 16. Records begin at 20.
    if (le32(b.data()) != 0xCAFECAFEu || le32(b.data() + 8) != 0x1019)
        return fail("rd image %s does not begin with a reliable-data header", quoted(id).c_str());
    const Json::Value& records = member(*set, "images");
    const Json::ArrayIndex n = records.isArray() ? records.size() : 0;
    size_t at = 20;
    uint32_t used = 0;
    for (Json::ArrayIndex j = 0; j < n; ++j) {
        const Json::Value& r = records[j];
        const std::string name = text(r, "image"), kind = text(r, "id");
        // A record's leading word depends on its kind: IMEI, MEP and every other kind each have
        // their own.
        const uint32_t want = kind == "IMEI" ? 0xCAFE0010u : kind == "MEP" ? 0xCAFE0015u : 0xCAFE0020u;
        if (at + 136 > b.size()) return fail("rd image %s lacks its record %s", quoted(id).c_str(), quoted(name).c_str());
        const uint8_t* h = b.data() + at;
        // In the word at 4, the low 24 bits are the data length rounded up to 4, bits 24–25 are
        // the padding count, and higher bits must be zero. Example: a 10-byte file gives rounded
        // 12 and pad 2.
        const uint32_t word = le32(h + 4), rounded = word & 0xFFFFFF, pad = (word >> 24) & 3;
        uint32_t check = 0;
        // The header checksum folds words 0 to 32 as (check ^ word) + 1, starting from 0, and must
        // equal the word at 132.
        for (int w = 0; w < 33; ++w) check = (check ^ le32(h + 4 * w)) + 1;
        if (le32(h) != want || (word >> 26) != 0 || rounded % 4 != 0 || pad > rounded || check != le32(h + 132) ||
            at + 136 + rounded > b.size() || memcmp(h + 8, fixed_field(name, 116).data(), 116) != 0)
            return fail("rd image %s: record %u is not %s of kind %s", quoted(id).c_str(), j + 1, quoted(name).c_str(),
                        quoted(kind).c_str());
        Slice file;
        // The record's data, without its padding, is compared with <root>/reliabledata/<set
        // path>/<name>.
        if (!open_input(release_config_root() + "/reliabledata/" + text(*set, "path") + "/" + name, file)) return false;
        if (first_difference(bytes.sub(at + 136, rounded - pad), file) >= 0)
            return fail("rd image %s: record %s differs from its file", quoted(id).c_str(), quoted(name).c_str());
        // `used` ends at the last record's real data, before its padding, and stays 0 with no
        // records.
        used = static_cast<uint32_t>(at + 136 + rounded - pad);
        at += 136 + rounded;
    }
    // The end marker must follow the last record, the header's count must be records plus one, and
    // its used length must match.
    if (at + 4 > b.size() || le32(b.data() + at) != 0xDADADADAu || le32(b.data() + 16) != n + 1 ||
        le32(b.data() + 12) != used)
        return fail("rd image %s: its header or end marker does not match its %u records", quoted(id).c_str(), n);
    // The checksum spans from offset 8 to the first end-marker word found in 4-byte steps from
    // offset 12. With no records, it must be 0.
    size_t stop = 12;
    while (stop + 4 <= b.size() && le32(b.data() + stop) != 0xDADADADAu) stop += 4;
    const uint32_t sum = n ? static_cast<uint32_t>(adler32(1, b.data() + 8, static_cast<uInt>(stop - 8))) : 0;
    if (le32(b.data() + 4) != sum) return fail("rd image %s fails its checksum", quoted(id).c_str());
    return true;
}

// The flash-information image: one record per flash of the product, in
// order, with the identifiers and geometry of its flash file.
bool Proof::check_finf(const Json::Value& image, const Slice& bytes, const FlashModel*) {
    const std::string id = text(image, "name");
    std::vector<uint8_t> b;
    // The whole image is read into memory, and anything above 1 MiB is refused.
    if (!read_all(bytes, b, 1 << 20)) return fail("flash information image %s is too large", quoted(id).c_str());
    const Json::Value& flashes = member(config_, "flashes");
    const Json::ArrayIndex n = flashes.isArray() ? flashes.size() : 0;
    size_t at = 0;
    for (Json::ArrayIndex j = 0; j < n; ++j) {
        const Json::Value& flash = member(flashes[j], "flash");
        const std::string flash_name = quoted(text(flashes[j], "name"));
        const Json::Value& devices = member(flash, "devices");
        const Json::ArrayIndex count = devices.isArray() ? devices.size() : 0;
        // Each flash's record has 144 header bytes plus 72 per device. Example: two devices give
        // 288 bytes.
        std::vector<uint8_t> want(144 + 72 * size_t(count), 0);
        auto put32 = [&](size_t o, uint64_t v) {
            for (int i = 0; i < 4; ++i) want[o + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        // The record's identifying word is at 0.
        put32(0, 0x46494E46u);
        uint64_t erased = 0;
        bool ok = count > 0 && parse_number(text(flash, "erasedValue"), 0xFFFFFFFFu, erased);
        static const char* const kGeometry[] = {"minIoSize", "pebSize", "pageSize", "sectorSize", "blockSize"};
        // Five geometry words sit at 104–123, each the low 32 bits of its parsed size. The flash
        // size follows as two words, at 128 (low) and 132 (high).
        for (int g = 0; g < 5; ++g) put32(104 + 4 * g, release_parse_size(text(flash, kGeometry[g])) & 0xFFFFFFFFu);
        const uint64_t size = release_parse_size(text(flash, "flashSize"));
        put32(128, size);
        put32(132, size >> 32);
        // Only the low byte of the erased value is stored, at 136. Byte 137 is 1 on every record
        // but the last flash's.
        want[136] = static_cast<uint8_t>(erased);
        want[137] = j + 1 < n ? 1 : 0;
        put32(140, count);
        const std::vector<uint8_t> type = fixed_field(text(flash, "type"), 32);
        // The flash type is stored as a 32-byte fixed field at 72.
        std::copy(type.begin(), type.end(), want.begin() + 72);
        for (Json::ArrayIndex d = 0; d < count && ok; ++d) {
            uint64_t vendor = 0, device = 0;
            // Ids must parse as 16-bit numbers, and the loop stops at the first device that fails.
            ok = parse_number(text(devices[d], "vendorId"), 0xFFFF, vendor) &&
                 parse_number(text(devices[d], "deviceId"), 0xFFFF, device);
            const std::vector<uint8_t> name = fixed_field(text(devices[d], "name"), 64);
            const size_t row = 144 + 72 * size_t(d);
            // Each device row holds the vendor and device ids as little-endian 16-bit values,
            // zeros at 4–7, and a 64-byte name at 8.
            want[row] = static_cast<uint8_t>(vendor), want[row + 1] = static_cast<uint8_t>(vendor >> 8);
            want[row + 2] = static_cast<uint8_t>(device), want[row + 3] = static_cast<uint8_t>(device >> 8);
            std::copy(name.begin(), name.end(), want.begin() + row + 8);
            // The first device's ids and name are also copied into the header, at 4 and 8.
            if (d == 0) {
                std::copy(want.begin() + row, want.begin() + row + 4, want.begin() + 4);
                std::copy(name.begin(), name.end(), want.begin() + 8);
            }
        }
        if (!ok) return fail("flash information image %s: flash %s has no devices or ids that read", quoted(id).c_str(), flash_name.c_str());
        // Records lie end to end in the order of the product's flashes, and the image must end
        // right after the last one.
        if (at + want.size() > b.size() || memcmp(b.data() + at, want.data(), want.size()) != 0)
            return fail("flash information image %s: its record of flash %s is not what the flash file gives",
                        quoted(id).c_str(), flash_name.c_str());
        at += want.size();
    }
    if (at != b.size())
        return fail("flash information image %s holds more than the records of the product's flashes",
                    quoted(id).c_str());
    return true;
}

}  // namespace package_proof
