// The UBI tool's volume configuration: INI text (sections, keys, quotes,
// continuations, comments) naming volumes, their images by descriptor
// number, sizes, ids, types and flags. Two images wait at descriptors 900
// and 901 for configurations to name, and one of 2 GiB (a hole) at 902.
// FUZZ_VERBOSE=1 shows what the tool said.
// Checks: an image made is whole erase blocks, each with an erase-counter
// header and a volume header whose magic and checksum are right (read
// here, not by the tool), no more blocks than the small images can fill
// (nothing is made of the 2 GiB one), and a volume table whose block
// counts are signed 32-bit; the images named are read, never written;
// descriptors stay as they were. The positions of all descriptors are put
// back after each run (the tool moves those it reads, as it should).
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/common/tool_invocation.h"

namespace {

constexpr int kPeb = 16384, kMinIo = 512;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// UBI's checksum: the common CRC-32 without its final complement.
bool header_ok(const uint8_t* h, const char* magic) {
    return memcmp(h, magic, 4) == 0 && be32(h + 60) == (~crc32(0, h, 60) & 0xFFFFFFFFu);
}

// At most 128 sections, each of at most one block: the small images fit
// one whatever the alignment (the usable part of a block is at least half
// of it); the two blocks of the layout volume come first.
constexpr off_t kMostBlocks = 2 + 128;

struct Images {
    Images() {
        for (int i = 0; i < 2; ++i) {
            std::string bytes(1000 + 7000 * i, static_cast<char>('a' + i));
            UniqueFd fd = fuzz::memory_file(bytes);
            FUZZ_CHECK(dup2(fd.get(), 900 + i) == 900 + i);
            contents[i] = bytes;
        }
        UniqueFd huge(memfd_create("huge", MFD_CLOEXEC));
        FUZZ_CHECK(ftruncate(huge.get(), off_t(1) << 31) == 0 && dup2(huge.get(), 902) == 902);
    }
    std::string contents[2];
};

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
            std::string image = fuzz::read_all(out.get());
            FUZZ_CHECK(!image.empty() && image.size() % kPeb == 0);
            for (size_t at = 0; at < image.size(); at += kPeb) {
                const auto* peb = reinterpret_cast<const uint8_t*>(image.data() + at);
                FUZZ_CHECK(header_ok(peb, "UBI#"));
                const uint32_t vid = be32(peb + 16), offset = be32(peb + 20);
                FUZZ_CHECK(vid + 64 <= offset && offset < kPeb);
                FUZZ_CHECK(header_ok(peb + vid, "UBI!"));
            }
            // The volume table, in the layout volume's first block.
            const uint32_t data = be32(reinterpret_cast<const uint8_t*>(image.data()) + 20);
            const auto* table = reinterpret_cast<const uint8_t*>(image.data()) + data;
            for (uint32_t r = 0; r < std::min<uint32_t>((kPeb - data) / 172, 128); ++r)
                FUZZ_CHECK(be32(table + 172 * r) <= uint32_t(INT32_MAX));
        }
        for (int i = 0; i < 2; ++i) FUZZ_CHECK(fuzz::read_all(900 + i) == images.contents[i]);
    }
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
