// Sparse containers from a package: the check that stands before the sparse
// library, the library's import and split into pieces as a download makes
// them, and the CRC stream that sends each piece.
// Every input is used twice. As a container: one the check passes is
// imported by the library; its image expanded by the library equals the
// image expanded here from the chunks; the pieces together write that same
// image; each piece's stream is byte for byte what the library writes with
// its own CRC option, and as long as the engine said it would be. As a
// recipe: a valid container is built from it (data, fills, holes and CRC
// chunks in any order), which the check must pass, whose expansion must be
// the image built beside it, and which then goes through the same checks; a
// copy whose CRC chunk is off by one must be refused. A check that refuses a
// good image would fail every device on a good package.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sparse/sparse.h>
#include <zlib.h>

#include "flash/package/sparse_crc_stream.h"
#include "flash/package/sparse_format.h"
#include "flash/package/sparse_image.h"
#include "fuzz_support.h"

namespace {

using namespace sparse_format;

// Kept small: the check bounds the expanded image, and so does the target.
constexpr uint64_t kMaxExpanded = 8u << 20;
// The largest image a recipe builds.
constexpr uint64_t kRecipeImageMax = 64u << 10;

struct SparseDeleter {
    void operator()(sparse_file* s) const { sparse_file_destroy(s); }
};
using SparsePtr = std::unique_ptr<sparse_file, SparseDeleter>;

// The image the container stands for, expanded from its chunks here
// (holes as zeros), for a container that passed the check.
std::string expand(const std::string& c) {
    const auto* h = reinterpret_cast<const uint8_t*>(c.data());
    const uint32_t blockSize = le32(h + 12);
    std::string image(uint64_t(le32(h + 16)) * blockSize, '\0');
    uint64_t at = le16(h + 8), block = 0;
    for (uint32_t i = 0, chunks = le32(h + 20); i < chunks; ++i) {
        const uint8_t* ch = h + at;
        const uint64_t bytes = uint64_t(le32(ch + 4)) * blockSize;
        const uint8_t* body = h + at + le16(h + 10);
        const uint64_t offset = block * blockSize;
        if (le16(ch) == kChunkRaw) memcpy(&image[offset], body, bytes);
        if (le16(ch) == kChunkFill)
            for (uint64_t k = 0; k < bytes; k += 4) memcpy(&image[offset + k], body, 4);
        block += le32(ch + 4);
        at += le32(ch + 8);
    }
    return image;
}

// The library's expanded image of `s`, `length` bytes.
std::string library_image(sparse_file* s, uint64_t length) {
    UniqueFd out(memfd_create("image", MFD_CLOEXEC));
    FUZZ_CHECK(sparse_file_write(s, out.get(), false, false, false) == 0);
    std::string image = fuzz::read_all(out.get());
    image.resize(length, '\0');  // a hole at the end may be left unwritten
    return image;
}

int append(void* priv, const void* data, size_t length) {
    auto* out = static_cast<std::string*>(priv);
    if (data)
        out->append(static_cast<const char*>(data), length);
    else
        out->append(length, '\0');
    return 0;
}

// A container that the check passed, `image` its expansion: imported,
// expanded and cut into pieces of at most a limit picked by `limitByte`.
void check_accepted(int fd, const std::string& container, const std::string& image, uint8_t limitByte) {
    const auto* h = reinterpret_cast<const uint8_t*>(container.data());
    const uint64_t length = uint64_t(le32(h + 16)) * le32(h + 12);
    FUZZ_CHECK(image.size() == length);

    SparsePtr whole(sparse_image_import(fd));
    FUZZ_CHECK(whole != nullptr);
    // The library's writer takes a zeroed block first: a block beyond the
    // bound holds none of the image (it has no blocks), and zeroing a GiB
    // would only make the run slow. A download never writes the whole
    // image; its pieces are bounded by the device's limit below.
    if (le32(h + 12) <= kMaxExpanded) FUZZ_CHECK(library_image(whole.get(), length) == image);
    whole.reset();

    // Pieces as a download splits them; the engine refuses a limit without
    // room for one block.
    const unsigned limit = 4200u << (limitByte % 8);
    if (uint64_t(le32(h + 12)) + kPieceOverhead > limit) return;
    SparsePtr counted(sparse_image_import(fd));
    FUZZ_CHECK(counted != nullptr);
    const int count = sparse_file_resparse(counted.get(), limit, nullptr, 0);
    counted.reset();
    if (count <= 0) return;
    SparsePtr imported(sparse_image_import(fd));
    FUZZ_CHECK(imported != nullptr);
    std::vector<sparse_file*> pieces(static_cast<size_t>(count) + 1, nullptr);
    FUZZ_CHECK(sparse_file_resparse(imported.get(), limit, pieces.data(), count) >= 0);
    std::vector<SparsePtr> owned;
    for (sparse_file* p : pieces) owned.emplace_back(p);

    std::string joined(length, '\0');
    for (int i = 0; i < count; ++i) {
        sparse_file* piece = pieces[static_cast<size_t>(i)];
        FUZZ_CHECK(piece != nullptr);
        std::string ours, theirs;
        FUZZ_CHECK(sparse_crc_write(piece, append, &ours) == 0);
        FUZZ_CHECK(sparse_file_callback(piece, true, true, append, &theirs) == 0);
        FUZZ_CHECK(ours == theirs);
        FUZZ_CHECK(sparse_crc_length(piece) == static_cast<int64_t>(ours.size()));
        // Each piece writes its own blocks; the rest of it is holes.
        std::string part = library_image(piece, length);
        for (size_t k = 0; k < length; ++k)
            if (part[k] != '\0') joined[k] = part[k];
    }
    FUZZ_CHECK(joined == image);
}

// The bytes of a recipe in order; zeros once it is used up.
class Recipe {
public:
    Recipe(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void put_chunk(std::string& out, uint16_t type, uint32_t blocks, const std::string& body) {
    uint8_t c[kChunkHeaderSize] = {};
    c[0] = static_cast<uint8_t>(type);
    c[1] = static_cast<uint8_t>(type >> 8);
    put_le32(c + 4, blocks);
    put_le32(c + 8, static_cast<uint32_t>(kChunkHeaderSize + body.size()));
    out.append(reinterpret_cast<const char*>(c), sizeof c);
    out += body;
}

std::string le32_text(uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    return std::string(reinterpret_cast<const char*>(b), 4);
}

// A valid container made by the recipe, as the sparse library writes them,
// with `image` the image it stands for (holes as zeros) and `crcAt` the
// offset of the value of its last CRC chunk (0: none). The CRC values are
// summed here over that image by zlib, apart from the check's own sums.
std::string generate(Recipe& r, std::string& image, size_t& crcAt) {
    static const uint32_t kBlockSizes[] = {4, 8, 64, 512, 4096};
    const uint32_t blockSize = kBlockSizes[r.byte() % 5];
    const unsigned chunks = 1 + r.byte() % 24;
    std::string body;
    image.clear();
    crcAt = 0;
    uint32_t blocks = 0, count = 0;
    for (unsigned i = 0; i < chunks; ++i, ++count) {
        const uint8_t kind = r.byte() % 4;
        // Small images keep the runs fast: every piece of a split is
        // expanded whole below.
        const uint32_t room = static_cast<uint32_t>((kRecipeImageMax - image.size()) / blockSize);
        if (room == 0) break;
        const uint32_t n = 1 + r.byte() % std::min<uint32_t>(16, room);
        std::string data;
        switch (kind) {
        case 0: {  // data: bytes of the recipe, then a pattern seeded by it
            data.resize(size_t(n) * blockSize);
            const uint8_t seed = r.byte();
            for (size_t k = 0; k < data.size(); ++k)
                data[k] = static_cast<char>(k < 8 ? r.byte() : (seed + k * 7) ^ (k >> 9));
            put_chunk(body, kChunkRaw, n, data);
            image += data;
            blocks += n;
            break;
        }
        case 1: {  // fill
            std::string value;
            for (int k = 0; k < 4; ++k) value += static_cast<char>(r.byte());
            put_chunk(body, kChunkFill, n, value);
            for (uint64_t k = 0; k < uint64_t(n) * blockSize; k += 4) image += value;
            blocks += n;
            break;
        }
        case 2:  // hole
            put_chunk(body, kChunkDontCare, n, std::string());
            image.append(size_t(n) * blockSize, '\0');
            blocks += n;
            break;
        default: {  // the CRC-32 of the image so far
            uint32_t crc = static_cast<uint32_t>(
                crc32_z(0, reinterpret_cast<const Bytef*>(image.data()), image.size()));
            crcAt = kFileHeaderSize + body.size() + kChunkHeaderSize;
            put_chunk(body, kChunkCrc32, 0, le32_text(crc));
            break;
        }
        }
    }
    if (blocks == 0) {  // an image of no blocks is not one a package carries
        put_chunk(body, kChunkDontCare, 1, std::string());
        image.append(blockSize, '\0');
        blocks = 1;
        ++count;
    }
    uint8_t h[kFileHeaderSize] = {};
    put_le32(h, kMagic);
    h[4] = static_cast<uint8_t>(kMajorVersion);
    h[8] = kFileHeaderSize;
    h[10] = kChunkHeaderSize;
    put_le32(h + 12, blockSize);
    put_le32(h + 16, blocks);
    put_le32(h + 20, count);
    return std::string(reinterpret_cast<const char*>(h), sizeof h) + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t fds = fuzz::open_descriptors();
    {
        // The input as a container.
        std::string container(reinterpret_cast<const char*>(data), size);
        UniqueFd fd = fuzz::memory_file(container);
        std::string why;
        if (sparse_image_check(fd.get(), kMaxExpanded, why))
            check_accepted(fd.get(), container, expand(container), data[size - 1]);
        else
            FUZZ_CHECK(!why.empty());
    }
    {
        // The input as a recipe for a valid container.
        Recipe recipe(data, size);
        std::string image;
        size_t crcAt = 0;
        std::string container = generate(recipe, image, crcAt);
        UniqueFd fd = fuzz::memory_file(container);
        std::string why;
        if (!sparse_image_check(fd.get(), kMaxExpanded, why)) {
            dprintf(fuzz::report_fd(), "a valid container refused: %s\n", why.c_str());
            FUZZ_CHECK(!"the check refuses a valid container");
        }
        FUZZ_CHECK(expand(container) == image);
        check_accepted(fd.get(), container, image, recipe.byte());
        if (crcAt != 0) {
            container[crcAt] ^= 1;
            UniqueFd off = fuzz::memory_file(container);
            FUZZ_CHECK(!sparse_image_check(off.get(), kMaxExpanded, why));
        }
    }
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
