// Sparse containers from a package: the check that stands before the sparse
// library, the library's import and split into pieces as a download makes
// them, and the CRC stream that sends each piece.
// Checks: a container the check passes is imported by the library; its
// image expanded by the library equals the image expanded here from the
// chunks; the pieces together write that same image; each piece's stream
// is byte for byte what the library writes with its own CRC option, and as
// long as the engine said it would be.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sparse/sparse.h>

#include "flash/sparse_crc_stream.h"
#include "flash/sparse_format.h"
#include "flash/sparse_image.h"
#include "fuzz_support.h"

namespace {

using namespace sparse_format;

// Kept small: the check bounds the expanded image, and so does the target.
constexpr uint64_t kMaxExpanded = 8u << 20;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t fds = fuzz::open_descriptors();
    std::string container(reinterpret_cast<const char*>(data), size);
    {
        UniqueFd fd = fuzz::memory_file(container);
        std::string why;
        if (!sparse_image_check(fd.get(), kMaxExpanded, why)) {
            FUZZ_CHECK(!why.empty());
            return 0;
        }
        const auto* h = reinterpret_cast<const uint8_t*>(container.data());
        const uint64_t length = uint64_t(le32(h + 16)) * le32(h + 12);
        const std::string image = expand(container);

        SparsePtr whole(sparse_image_import(fd.get()));
        FUZZ_CHECK(whole != nullptr);
        // The library's writer takes a zeroed block first: a block beyond the
        // bound holds none of the image (it has no blocks), and zeroing a GiB
        // would only make the run slow. A download never writes the whole
        // image; its pieces are bounded by the device's limit below.
        if (le32(h + 12) <= kMaxExpanded) FUZZ_CHECK(library_image(whole.get(), length) == image);
        whole.reset();

        // Pieces as a download splits them, at most a limit taken from the
        // input; the engine refuses a limit without room for one block.
        const unsigned limit = 4200u << (h[size - 1] % 8);
        if (uint64_t(le32(h + 12)) + kPieceOverhead > limit) return 0;
        SparsePtr counted(sparse_image_import(fd.get()));
        FUZZ_CHECK(counted != nullptr);
        const int count = sparse_file_resparse(counted.get(), limit, nullptr, 0);
        counted.reset();
        if (count <= 0) return 0;
        SparsePtr imported(sparse_image_import(fd.get()));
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
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
