// Sparse containers from a package are checked, their checksums included,
// before the sparse library reads them.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <sparse/sparse.h>

#include "flash/package/sparse_image.h"
#include "platform/unique_fd.h"
#include "sparse_builder.h"

namespace {

using namespace sparse_test;

// Copies the bytes into an anonymous in-memory file made with memfd_create, so each case gets a
// real descriptor without touching the disk. The write leaves the file offset at the end of the
// data, so readers must seek or read by position.
UniqueFd file_of(const std::string& bytes) {
    UniqueFd fd(memfd_create("sparse-test", MFD_CLOEXEC));
    // A failed or short write resets the descriptor to -1. The callers' ASSERT_TRUE(fd.valid())
    // then stops the test instead of checking a truncated container.
    if (fd.valid() && write(fd.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size())) fd.reset(-1);
    return fd;
}

// 1 << 20 = 1,048,576 bytes, the expansion limit handed to the check. The well-formed images fit
// inside it, and the 16 TiB don't-care case is far beyond it.
constexpr uint64_t kRoom = 1 << 20;

TEST(SparseImage, ChecksEveryFieldBeforeTheLibrary) {
    std::string expanded;
    // good_image returns the container and fills `expanded` with the bytes it expands to. Here
    // only the container is used.
    std::string good = good_image(expanded);
    // Payload for the one-block raw chunks below. The case "raw claims more than the file"
    // declares 2 blocks over this same payload, so the chunk's data falls short.
    std::string raw = pattern_blocks(1, 1);
    // Each Header keeps its default fields and changes only one, so each rejected case isolates a
    // single fault.
    Header zeroBlock, oddBlock, version2, shortFileHeader, shortChunkHeader, huge, twoChunksDeclared;
    zeroBlock.blockSize = 0;
    oddBlock.blockSize = 4094;
    version2.major = 2;
    shortFileHeader.fileHeader = 24;
    shortChunkHeader.chunkHeader = 8;
    huge.totalBlocks = 0xFFFFFFFF;  // 16 TiB of blocks of 4096
    twoChunksDeclared.totalChunks = 2;
    Header fewBlocks;
    fewBlocks.totalBlocks = 1;
    Header twoGiBBlock;
    // 0x80000000 is 2^31 bytes, exactly 2 GiB, the smallest size the "2 GiB or more" reason
    // covers.
    twoGiBBlock.blockSize = 0x80000000u;
    Header longHeaders;
    // 32 and 16 are longer than the 28-byte file header and 12-byte chunk header used elsewhere.
    // The "longer headers" case expects these to be accepted.
    longHeaders.fileHeader = 32;
    longHeaders.chunkHeader = 16;
    // `why` must occur in the reason the check writes. An empty `why` matches any reason, because
    // find("") returns 0.
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        const char* why;
    } cases[] = {
        {"well formed", good, true, ""},
        {"longer headers", container(longHeaders, {{kRaw, 1, raw}, {kDontCare, 3, ""}}), true, ""},
        {"fewer blocks than declared", container({0xed26ff3a, 1, 0, 28, 12, 4096, 5, -1}, {{kRaw, 1, raw}}), false,
         "its chunks cover 1 blocks where its header declares 5"},
        {"raw over no blocks", container({}, {{kRaw, 1, raw}, {kRaw, 0, ""}, {kDontCare, 1, ""}}), false,
         "chunk 1: covers no blocks"},
        {"fill over no blocks", container({}, {{kFill, 0, "\x11\x22\x33\x44"}, {kRaw, 1, raw}}), false,
         "chunk 0: covers no blocks"},
        {"don't-care over no blocks", container({}, {{kRaw, 1, raw}, {kDontCare, 0, ""}}), false,
         "chunk 1: covers no blocks"},
        {"block size of 2 GiB", container(twoGiBBlock, {{kDontCare, 1, ""}}), false, "2 GiB or more"},
        {"header cut short", good.substr(0, 20), false, "header cut short"},
        {"block size 0", container(zeroBlock, {{kDontCare, 1, ""}}), false, "block size 0"},
        {"block size not a multiple of 4", container(oddBlock, {{kDontCare, 1, ""}}), false, "block size 4094"},
        {"version 2", container(version2, {{kDontCare, 1, ""}}), false, "version 2"},
        {"file header too short", container(shortFileHeader, {{kDontCare, 1, ""}}), false, "file header"},
        {"chunk header too short", container(shortChunkHeader, {{kDontCare, 1, ""}}), false, "chunk header"},
        {"16 TiB don't-care", container(huge, {{kDontCare, 0xFFFFFFFF, ""}}), false, "expands to"},
        {"chunks beyond the block count", container(fewBlocks, {{kRaw, 1, raw}, {kDontCare, 1, ""}}), false,
         "beyond the declared count"},
        {"raw claims more than the file", container({}, {{kRaw, 2, raw}}), false, "where its type needs"},
        {"raw cut off by the file end", good.substr(0, 28 + 12 + 100), false, "beyond the end of the file"},
        {"raw size beside its blocks", container({}, {{kRaw, 1, raw, 12 + 4000}}), false, "where its type needs"},
        {"more chunks declared than present", container(twoChunksDeclared, {{kDontCare, 1, ""}}), false,
         "header beyond the end"},
        {"bytes after the last chunk", container({}, {{kDontCare, 1, ""}}) + "xx", false, "after the last chunk"},
        {"unknown chunk type", container({}, {{0xCAC5, 1, ""}}), false, "unknown type"},
        {"checksum over blocks", container({}, {{kCrc, 1, le32(0)}}), false, "checksum chunk"},
        {"fill of 8 bytes", container({}, {{kFill, 1, "12345678"}}), false, "where its type needs"},
    };
    for (const auto& c : cases) {
        UniqueFd fd = file_of(c.bytes);
        ASSERT_TRUE(fd.valid());
        std::string why;
        // The verdict must match `ok`, and `why` receives the reason text either way.
        EXPECT_EQ(sparse_image_check(fd.get(), kRoom, why), c.ok) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        // Every case, including the 20-byte truncated header, still starts with the magic, so
        // detecting the magic must not depend on the rest of the container being valid.
        EXPECT_TRUE(sparse_image_has_magic(fd.get())) << c.what;
    }
    // 4096 plain bytes stand for an image that is not a sparse container at all.
    UniqueFd plain = file_of(std::string(4096, 'p'));
    EXPECT_FALSE(sparse_image_has_magic(plain.get()));
}

// The limit is inclusive. The check passes when the limit equals the expanded size and fails when
// it is one byte less.
TEST(SparseImage, ExpansionIsBoundedByTheTarget) {
    std::string expanded;
    UniqueFd fd = file_of(good_image(expanded));
    std::string why;
    // The same descriptor is checked twice, so the check's result must not depend on where an
    // earlier call left the file offset.
    EXPECT_TRUE(sparse_image_check(fd.get(), expanded.size(), why)) << why;
    EXPECT_FALSE(sparse_image_check(fd.get(), expanded.size() - 1, why));
}

// A container that passed the check imports and expands back to its bytes.
TEST(SparseImage, ImportsWhatPassedTheCheck) {
    std::string expanded;
    std::string good = good_image(expanded);
    UniqueFd fd = file_of(good);
    std::string why;
    ASSERT_TRUE(sparse_image_check(fd.get(), kRoom, why)) << why;
    // The returned sparse_file is owned by the caller and is released with sparse_file_destroy at
    // the end.
    sparse_file* s = sparse_image_import(fd.get());
    ASSERT_NE(s, nullptr);
    // With the sparse and crc flags off, the library reports the length of the fully expanded
    // image.
    EXPECT_EQ(sparse_file_len(s, false, false), int64_t(expanded.size()));
    UniqueFd out(memfd_create("sparse-out", MFD_CLOEXEC));
    // Writes the plain expanded image, not a sparse container, so it can be compared byte for
    // byte.
    ASSERT_EQ(sparse_file_write(s, out.get(), false, false, false), 0);
    std::string back(expanded.size(), '\0');
    // pread at offset 0, because the write left the offset at the end of the output.
    EXPECT_EQ(pread(out.get(), &back[0], back.size(), 0), ssize_t(back.size()));
    EXPECT_TRUE(back == expanded);
    sparse_file_destroy(s);
}

// The check refuses a container for its checksums exactly when the
// library's own import with its checksums on refuses it.
TEST(SparseImage, ChecksumsAsTheLibraryVerifiesThem) {
    // `fill` becomes 1024 copies of the 4-byte pattern, which is 4096 bytes: one block of what a
    // fill chunk expands to.
    std::string raw = pattern_blocks(3, 4), fill, expanded;
    for (int i = 0; i < 1024; ++i) fill += "\x11\x22\x33\x44";
    std::string good = good_image(expanded);
    // A checksum chunk's payload is the CRC-32 of everything expanded so far, started from 0 and
    // stored as a little-endian 32-bit value.
    auto crc = [](const std::string& bytes) { return le32(crc32_update(0, bytes)); };
    // `hole` is two blocks of zeros. The "two checksums" case shows that don't-care blocks enter
    // the running sum as zeros, and "holes left out of the sum" shows that skipping them fails.
    std::string rawOnly = raw.substr(0, 4096), fills = fill + fill + fill, hole(2 * 4096, '\0');
    std::string badByte = good, badValue = good, headerSum = good;
    // 28 header bytes plus a 12-byte chunk header land inside the first chunk's data, at its sixth
    // byte.
    badByte[28 + 12 + 5] ^= 1;
    // Flips the top bit of the last byte, which lies inside the little-endian checksum value that
    // ends the good image.
    badValue[badValue.size() - 1] ^= 0x80;
    // The expected verdict stays true: the library with checksums on ignores this field, and the
    // check must do the same.
    headerSum[24] = 0x5A;  // the header's own checksum field
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"good", good, true},
        {"a data byte changed", badByte, false},
        {"the checksum changed", badValue, false},
        {"a header checksum field", headerSum, true},
        {"checksum first, of nothing", container({}, {{kCrc, 0, le32(0)}, {kRaw, 1, rawOnly}}), true},
        {"checksum between, then more data",
         container({}, {{kRaw, 1, rawOnly}, {kCrc, 0, crc(rawOnly)}, {kRaw, 1, raw.substr(4096, 4096)}}), true},
        {"a wrong checksum between", container({}, {{kRaw, 1, rawOnly}, {kCrc, 0, crc(raw)}, {kDontCare, 1, ""}}),
         false},
        {"two checksums", container({}, {{kRaw, 1, rawOnly}, {kCrc, 0, crc(rawOnly)}, {kDontCare, 2, ""},
                                         {kCrc, 0, crc(rawOnly + hole)}}), true},
        {"a fill over three blocks", container({}, {{kFill, 3, "\x11\x22\x33\x44"}, {kCrc, 0, crc(fills)}}), true},
        {"a fill summed over one block", container({}, {{kFill, 3, "\x11\x22\x33\x44"}, {kCrc, 0, crc(fill)}}),
         false},
        {"holes left out of the sum", container({}, {{kRaw, 1, rawOnly}, {kDontCare, 2, ""}, {kCrc, 0, crc(rawOnly)}}),
         false},
        {"no checksum at all", container({}, {{kRaw, 3, raw}}), true},
    };
    for (const auto& c : cases) {
        UniqueFd fd = file_of(c.bytes);
        ASSERT_TRUE(fd.valid());
        // file_of left the offset at the end, and the library reads from the current offset, so
        // the file is rewound first.
        ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
        // The last argument turns on the library's checksum verification, which is the verdict the
        // check has to reproduce.
        sparse_file* library = sparse_file_import(fd.get(), false, true);
        EXPECT_EQ(library != nullptr, c.ok) << c.what << ": the library's own verdict";
        if (library) sparse_file_destroy(library);
        std::string why;
        // The check runs after the library has moved the offset, which again requires it to be
        // independent of the offset.
        EXPECT_EQ(sparse_image_check(fd.get(), kRoom, why), c.ok) << c.what << ": " << why;
        if (!c.ok) {
            // Every rejected case here differs only in its checksums, so the reason must name
            // them.
            EXPECT_NE(why.find("checksum"), std::string::npos) << c.what << ": " << why;
        }
    }
}

}  // namespace
