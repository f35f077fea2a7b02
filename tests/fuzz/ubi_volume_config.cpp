// The UBI tool's volume configuration: INI text (sections, keys, quotes,
// continuations, comments) naming volumes, their images by descriptor
// number, sizes, ids, types and flags. Three images wait at descriptors
// 900, 901 and 903 for configurations to name (the last one takes two
// blocks or more), and one of 2 GiB (a hole) at 902.
// FUZZ_VERBOSE=1 shows what the tool said.
// Checks, reading the image here, not by the tool: an image made is whole
// erase blocks, each with an erase-counter header and a volume header whose
// magic and checksum are right, filled with 0xFF where nothing is written;
// the layout volume's two blocks carry the same volume table, whose records
// check out (an unused one is all zero, a used one has its checksum, a type,
// a name and the data pad its alignment makes) and whose block counts are
// signed 32-bit; every other block belongs to a volume of that table, in
// order of its logical numbers, with the sizes, block count and data
// checksums of a static volume in its headers; and a section that names one
// of the images by its number and has a plain volume id (read here with the
// INI library) got that image as written in that volume: a static volume
// exactly its bytes, a dynamic one its bytes and then 0xFF to the end of its
// last block. No more blocks than the images can fill
// (nothing is made of the 2 GiB one); the images named are read, never
// written; descriptors stay as they were. The positions of all descriptors
// are put back after each run (the tool moves those it reads, as it should).
#include <zlib.h>

#include <iniparser/iniparser.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/common/tool_invocation.h"

namespace {

constexpr int kPeb = 16384, kMinIo = 512;
constexpr uint32_t kLayoutVolume = 0x7FFFEFFF;
constexpr size_t kRecord = 172;
const int kImageFd[3] = {900, 901, 903};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// UBI's checksum: the common CRC-32 without its final complement.
uint32_t ubi_crc(const uint8_t* p, size_t n) { return ~crc32(0, p, static_cast<uInt>(n)) & 0xFFFFFFFFu; }

bool header_ok(const uint8_t* h, const char* magic) { return memcmp(h, magic, 4) == 0 && be32(h + 60) == ubi_crc(h, 60); }

bool all_ff(const uint8_t* p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; }); }

// At most 128 sections, each of at most three blocks: the usable part of a
// block is more than half of it, and the largest image fills less than two
// whole blocks; the two blocks of the layout volume come first.
constexpr off_t kMostBlocks = 2 + 128 * 3;

struct Images {
    Images() {
        const size_t sizes[3] = {1000, 7000, 20000};
        for (int i = 0; i < 3; ++i) {
            // Bytes that tell each image, and each place in it, apart.
            std::string bytes(sizes[i], '\0');
            for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>(j * 7 + j / 251 + 61 * i + 1);
            UniqueFd fd = fuzz::memory_file(bytes);
            FUZZ_CHECK(dup2(fd.get(), kImageFd[i]) == kImageFd[i]);
            contents[i] = bytes;
        }
        UniqueFd huge(memfd_create("huge", MFD_CLOEXEC));
        FUZZ_CHECK(ftruncate(huge.get(), off_t(1) << 31) == 0 && dup2(huge.get(), 902) == 902);
    }
    std::string contents[3];
};

// What the image is, read from its blocks.
struct Volume {
    uint8_t type = 0;
    std::string data;  // the data areas of its blocks, in logical order
    size_t blocks = 0;
    bool ended = false;  // a static volume's block held less than a whole block's data
};

std::map<uint32_t, Volume> read_image(const std::string& image) {
    FUZZ_CHECK(!image.empty() && image.size() % kPeb == 0 && image.size() >= 2 * size_t(kPeb));
    const auto* first = reinterpret_cast<const uint8_t*>(image.data());
    const uint32_t vidAt = be32(first + 16), dataAt = be32(first + 20);
    FUZZ_CHECK(vidAt >= 64 && vidAt + 64 <= dataAt && dataAt < uint32_t(kPeb));
    const uint32_t leb = kPeb - dataAt;
    const size_t records = std::min<size_t>(leb / kRecord, 128);

    // The volume table, the same in both layout blocks.
    const std::string table = image.substr(dataAt, records * kRecord);
    FUZZ_CHECK(image.compare(size_t(kPeb) + dataAt, table.size(), table) == 0);
    for (size_t r = 0; r < records; ++r) {
        const auto* rec = reinterpret_cast<const uint8_t*>(table.data()) + kRecord * r;
        FUZZ_CHECK(be32(rec + 168) == ubi_crc(rec, 168));
        if (std::all_of(rec, rec + 168, [](uint8_t b) { return b == 0; })) continue;
        const uint32_t reserved = be32(rec), alignment = be32(rec + 4), pad = be32(rec + 8);
        const uint16_t nameLength = be16(rec + 14);
        FUZZ_CHECK(reserved <= uint32_t(INT32_MAX) && alignment >= 1 && alignment < leb && pad == leb % alignment);
        FUZZ_CHECK(rec[12] == 1 || rec[12] == 2);
        FUZZ_CHECK(nameLength >= 1 && nameLength <= 127 && strnlen(reinterpret_cast<const char*>(rec + 16), 128) == nameLength);
    }

    std::map<uint32_t, Volume> volumes;
    uint32_t current = kLayoutVolume;
    for (size_t b = 0; b < image.size() / kPeb; ++b) {
        const auto* peb = reinterpret_cast<const uint8_t*>(image.data()) + b * kPeb;
        FUZZ_CHECK(header_ok(peb, "UBI#") && be32(peb + 16) == vidAt && be32(peb + 20) == dataAt);
        const uint8_t* vid = peb + vidAt;
        FUZZ_CHECK(header_ok(vid, "UBI!"));
        FUZZ_CHECK(all_ff(peb + 64, vidAt - 64) && all_ff(vid + 64, dataAt - vidAt - 64));
        const uint32_t id = be32(vid + 8), lnum = be32(vid + 12);
        if (b < 2) {
            FUZZ_CHECK(id == kLayoutVolume && lnum == b && vid[5] == 1 && vid[7] == 5);
            FUZZ_CHECK(all_ff(peb + dataAt + table.size(), kPeb - dataAt - table.size()));
            continue;
        }
        // A volume's blocks come together, in logical order, once.
        FUZZ_CHECK(id < records && vid[7] == 0);
        if (id != current) FUZZ_CHECK(!volumes.count(id) && lnum == 0);
        current = id;
        Volume& v = volumes[id];
        FUZZ_CHECK(lnum == v.blocks);
        const uint8_t* rec = reinterpret_cast<const uint8_t*>(table.data()) + kRecord * id;
        const uint32_t pad = be32(rec + 8), usable = leb - pad;
        FUZZ_CHECK(vid[5] == rec[12] && be32(vid + 28) == pad && be32(rec) > v.blocks);
        if (v.blocks == 0) v.type = vid[5];
        FUZZ_CHECK(vid[5] == v.type);
        const uint8_t* data = peb + dataAt;
        if (v.type == 2) {
            const uint32_t size = be32(vid + 20);
            FUZZ_CHECK(!v.ended && size >= 1 && size <= usable && be32(vid + 32) == ubi_crc(data, size));
            v.ended = size < usable;
            FUZZ_CHECK(all_ff(data + size, kPeb - dataAt - size));
            v.data.append(reinterpret_cast<const char*>(data), size);
        } else {
            FUZZ_CHECK(be32(vid + 20) == 0 && be32(vid + 24) == 0 && be32(vid + 32) == 0);
            FUZZ_CHECK(all_ff(data + usable, pad));
            v.data.append(reinterpret_cast<const char*>(data), usable);
        }
        ++v.blocks;
    }

    return volumes;
}

// A volume holds `source` as written: a static one exactly its bytes, a
// dynamic one its bytes and then 0xFF to the end of its last block.
bool holds(const Volume& v, const std::string& source) {
    if (v.type == 2) return v.data == source;
    const size_t usable = v.data.size() / v.blocks;
    return v.blocks == (source.size() + usable - 1) / usable && v.data.compare(0, source.size(), source) == 0 &&
           all_ff(reinterpret_cast<const uint8_t*>(v.data.data()) + source.size(), v.data.size() - source.size());
}

// Static volumes: every block's header counts the volume's blocks.
void check_used_blocks(const std::string& image, const std::map<uint32_t, Volume>& volumes) {
    const auto* first = reinterpret_cast<const uint8_t*>(image.data());
    const uint32_t vidAt = be32(first + 16);
    for (size_t b = 2; b < image.size() / kPeb; ++b) {
        const uint8_t* vid = first + b * kPeb + vidAt;
        const Volume& v = volumes.at(be32(vid + 8));
        if (v.type == 2) FUZZ_CHECK(be32(vid + 24) == v.blocks);
    }
}

int quiet_ini(const char*, ...) { return 0; }

// A section that names an image by its plain number and has a plain volume
// id, as the INI library reads the configuration.
std::map<uint32_t, int> named_images(int config) {
    std::map<uint32_t, int> named;
    const std::string path = "/proc/self/fd/" + std::to_string(config);
    iniparser_set_error_callback(quiet_ini);
    dictionary* d = iniparser_load(path.c_str());
    iniparser_set_error_callback(nullptr);
    if (!d) return named;
    for (int i = 0; i < iniparser_getnsec(d); ++i) {
        const char* section = iniparser_getsecname(d, i);
        if (!section) continue;
        auto value = [&](const char* key) {
            const char* v = iniparser_getstring(d, (std::string(section) + ":" + key).c_str(), nullptr);
            return v ? std::string(v) : std::string();
        };
        const std::string id = value("vol_id"), image = value("image");
        if (value("mode") != "ubi" || id.empty() || id.size() > 3 || id.find_first_not_of("0123456789") != std::string::npos ||
            (id.size() > 1 && id[0] == '0'))
            continue;
        for (int k = 0; k < 3; ++k)
            if (image == std::to_string(kImageFd[k])) named[uint32_t(std::stoi(id))] = k;
    }
    iniparser_freedict(d);
    return named;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Images images;
    const size_t fds = fuzz::open_descriptors();
    {
        UniqueFd config = fuzz::memory_file(std::string_view(reinterpret_cast<const char*>(data), size));
        UniqueFd out(memfd_create("ubi", MFD_CLOEXEC));
        std::vector<std::string> args{"ubinize", "--output=" + std::to_string(out.get()),
                                      "--min-io-size=" + std::to_string(kMinIo),
                                      "--peb-size=" + std::to_string(kPeb), std::to_string(config.get())};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc;
        {
            fuzz::KeepPositions positions;
            fuzz::Captured quiet(1);
            rc = ubinize_main(static_cast<int>(args.size()), argv.data());
            quiet.restore();
            if (getenv("FUZZ_VERBOSE")) fprintf(stderr, "ubinize: %d\n%s", rc, quiet.text().c_str());
        }
        struct stat made {};
        FUZZ_CHECK(fstat(out.get(), &made) == 0 && made.st_size <= kMostBlocks * kPeb);
        if (rc == 0) {
            const std::string image = fuzz::read_all(out.get());
            const std::map<uint32_t, Volume> volumes = read_image(image);
            check_used_blocks(image, volumes);
            // A section may name any descriptor (the fuzzer's own files
            // too); those that name one of the images got it.
            for (const auto& [id, k] : named_images(config.get()))
                FUZZ_CHECK(volumes.count(id) && holds(volumes.at(id), images.contents[k]));
        }
        for (int i = 0; i < 3; ++i) FUZZ_CHECK(fuzz::read_all(kImageFd[i]) == images.contents[i]);
    }
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
