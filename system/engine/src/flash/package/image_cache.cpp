#include "flash/package/image_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <sparse/sparse.h>
#include <ziparchive/zip_archive.h>

#include "flash/client_util.h"
#include "flash/package/package.h"
#include "flash/package/partition_json.h"
#include "flash/package/sparse_format.h"
#include "flash/package/sparse_image.h"
#include "flash/package/zip_entry.h"
#include "flash/package/zip_extract.h"
#include "platform/fd_io.h"
#include "platform/file_info.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace {

constexpr uint64_t kPieceCeiling = 1073741824;
constexpr uint64_t kSparseBlock = 4096;  // the block size of plain images the library wraps

// The reasons a load fails read as the system's texts of the nearest error
// numbers, as the hosts' logs have always shown them.
std::string reason(int number) { return strerror(number); }

struct SparseDeleter {
    void operator()(sparse_file* s) const { sparse_file_destroy(s); }
};
using SparsePtr = std::unique_ptr<sparse_file, SparseDeleter>;

// What one cache entry owns; LoadedImage only points into it.
struct CacheEntry {
    UniqueFd fd;
    std::vector<sparse_file*> pieces;  // null-terminated when Sparse
    std::unique_ptr<uint8_t[]> bytes;
    LoadedImage image;

    CacheEntry() = default;
    CacheEntry(const CacheEntry&) = delete;
    CacheEntry& operator=(const CacheEntry&) = delete;
    ~CacheEntry() {
        for (sparse_file* s : pieces)
            if (s) sparse_file_destroy(s);
    }
};

// One per command, image and limit. Its lock is held while it is filled, so
// the devices that want the same image wait for that one extraction and
// nobody else does.
struct Slot {
    std::mutex lock;
    std::unique_ptr<CacheEntry> entry;
};

struct Cache {
    std::mutex lock;  // the map only, never across an extraction
    std::map<std::string, std::shared_ptr<Slot>> slots;
    std::atomic<size_t> filled{0};
    std::mutex archive;  // reads of the package, one at a time
};

Cache& cache() {
    static Cache* c = new Cache();  // outlives download threads still ending at exit
    return *c;
}

void print_load_failure(const std::string& image, const std::string& why) {
    printf("cannot load %s from flash: %s\n", image.c_str(), why.c_str());
}

// The size of the open file `fd`; false, errno set, when it cannot be read.
bool size_of(int fd, uint64_t& size) {
    FileFacts facts;
    if (!file_facts_of(fd, facts)) return false;
    size = facts.size;
    return true;
}

// A partition table comes from the package: it goes to the device only if it
// reads as the init reads the package's own table. False after the line
// saying so.
bool partition_table_parses(int fd, const std::string& image, int64_t size) {
    std::vector<uint8_t> head(static_cast<size_t>(std::min<int64_t>(size, partition_table_most_bytes())));
    std::vector<PartitionRow> rows;
    if (fd_read_exact_at(fd, 0, head.data(), head.size()) &&
        partition_table_rows(head.data(), head.size(), rows) == 0)
        return true;
    fprintf(stderr, "partition table '%s' refused: it is not a valid table\n", image.c_str());
    return false;
}

// The extracted file sent as it is (a partition table once it reads as one);
// false after its own message.
bool prepare_file(CacheEntry& e, const ImageRequest& request, int64_t size, std::string& why) {
    if (size > request.limit) {
        fprintf(stderr, "No enough download area to hold image for command '%s'\n", request.command.c_str());
        why = reason(EFBIG);
        print_load_failure(request.image, why);
        return false;
    }
    if (request.kind == ImageKind::PartitionTable && !partition_table_parses(e.fd.get(), request.image, size)) {
        why = reason(EINVAL);
        return false;
    }
    e.image.kind = request.kind;
    e.image.size = size;
    return true;
}

uint64_t whole_blocks(uint64_t size) { return (size + kSparseBlock - 1) / kSparseBlock * kSparseBlock; }

// A plain image whose length is not a whole number of blocks is padded with
// zeros to the next block: the sparse form covers whole blocks anyway (same
// bytes on the device), and the library otherwise cuts it into pieces that
// declare one chunk more than they hold.
bool pad_plain_image(int fd) {
    uint64_t size = 0;
    if (!size_of(fd, size)) return false;
    uint64_t padded = whole_blocks(size);
    return padded == size || fd_truncate(fd, padded);
}

// A plain image is bounded like a container: what it takes on the device
// must fit its target, or the device is not sent a byte of it. False after
// the line saying so.
bool plain_image_fits(int fd, const std::string& image, uint64_t capacity) {
    uint64_t size = 0;
    if (!size_of(fd, size)) return true;  // the pad reports it
    uint64_t takes = whole_blocks(size);
    if (takes <= capacity) return true;
    fprintf(stderr,
            "image '%s' refused: it takes %llu bytes (its %llu rounded up to whole %llu-byte blocks), more than "
            "the %llu its target holds\n",
            image.c_str(), static_cast<unsigned long long>(takes), static_cast<unsigned long long>(size),
            static_cast<unsigned long long>(kSparseBlock), static_cast<unsigned long long>(capacity));
    return false;
}

// Every piece the library cuts holds at least one whole block: a limit
// without room for one is refused before the library is asked (it would
// never finish). False after the line saying so.
bool container_blocks_fit(int fd, const std::string& image, unsigned pieceLimit) {
    uint32_t blockSize = sparse_image_block_size(fd);
    uint64_t smallest = uint64_t(blockSize) + sparse_format::kPieceOverhead;
    if (smallest <= pieceLimit) return true;
    fprintf(stderr,
            "sparse image '%s' refused: its blocks of %u bytes need pieces of at least %llu bytes with their "
            "headers, more than the device's limit of %u\n",
            image.c_str(), blockSize, static_cast<unsigned long long>(smallest), pieceLimit);
    return false;
}

[[noreturn]] void resparse_failed(const std::string& image, unsigned pieceLimit) {
    fprintf(stderr, "image '%s' cannot be cut into pieces of at most %u bytes by the sparse library\n",
            image.c_str(), pieceLimit);
    fatal_error("Failed to resparse\n");
}

// A file with the sparse magic is read as a container or not at all: it is
// checked first, so the library never sees what it cannot take, and imported
// with its checksums verified. Only a file without the magic is plain.
SparsePtr import_image(int fd, bool container) {
    return SparsePtr(container ? sparse_image_import(fd) : sparse_image_wrap_plain(fd));
}

// The extracted file cut into sparse pieces of at most the download limit;
// false after its own message.
bool prepare_sparse(CacheEntry& e, const ImageRequest& request, std::string& why) {
    const std::string& image = request.image;
    unsigned pieceLimit = static_cast<unsigned>(std::min<uint64_t>(request.limit, kPieceCeiling));
    int fd = e.fd.get();
    bool container = sparse_image_has_magic(fd);
    if (container) {
        std::string refusal;
        if (!sparse_image_check(fd, request.capacity, refusal)) {
            fprintf(stderr, "sparse image '%s' refused: %s\n", image.c_str(), refusal.c_str());
            fatal_error("cannot sparse read file\n");
        }
        if (!container_blocks_fit(fd, image, pieceLimit)) {
            why = reason(EFBIG);
            return false;
        }
    } else if (!plain_image_fits(fd, image, request.capacity)) {
        why = reason(EFBIG);
        return false;
    } else if (!pad_plain_image(fd)) {
        fatal_error("cannot sparse read file\n");
    }
    // The pieces are counted on an import of their own: a counting pass
    // leaves the library's chunk list in a state whose later pieces it
    // cannot write (their length comes out as -1).
    SparsePtr counted = import_image(fd, container);
    if (!counted) fatal_error("cannot sparse read file\n");
    int count = sparse_file_resparse(counted.get(), pieceLimit, nullptr, 0);
    counted.reset();
    if (count < 0) resparse_failed(image, pieceLimit);
    SparsePtr imported = import_image(fd, container);
    if (!imported) fatal_error("cannot sparse read file\n");
    e.pieces.assign(static_cast<size_t>(count) + 1, nullptr);
    if (sparse_file_resparse(imported.get(), pieceLimit, e.pieces.data(), count) < 0)
        resparse_failed(image, pieceLimit);
    // Every piece must be writable; its length without the checksum says so
    // without reading its data (the checksum is computed when it is sent).
    // At small limits the library cuts some images into pieces it cannot
    // write itself.
    for (int i = 0; i < count; ++i)
        if (!e.pieces[i] || sparse_file_len(e.pieces[i], true, false) <= 0) {
            fprintf(stderr,
                    "image '%s': the sparse library cut piece %d of %d at the limit of %u bytes and cannot write "
                    "it\n",
                    image.c_str(), i + 1, count, pieceLimit);
            fatal_error("Failed to resparse\n");
        }
    e.image.kind = ImageKind::Sparse;
    e.image.pieces = e.pieces.data();
    return true;
}

// A copy of the extracted bytes in memory.
bool prepare_memory(CacheEntry& e, int64_t size, std::string& why) {
    e.bytes.reset(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
    if (!e.bytes) {
        why = reason(ENOMEM);
        return false;
    }
    errno = 0;
    if (size > 0 && !fd_read_exact_at(e.fd.get(), 0, e.bytes.get(), static_cast<size_t>(size))) {
        why = reason(errno != 0 ? errno : EIO);  // no error number: the file ended early
        return false;
    }
    e.image.kind = ImageKind::Memory;
    e.image.bytes = e.bytes.get();
    e.image.size = size;
    return true;
}

// Extracts the image into a new temporary file and makes it ready; null
// after the failure's message, with the reason in `why`.
std::unique_ptr<CacheEntry> extract(const ImageRequest& request, std::string& why) {
    const std::string& image = request.image;
    // A kept text, a call name of another platform: see platform_describe_error.
    std::string dir = temp_dir_path();
    if (dir.empty()) {
        fprintf(stderr, "GetTempPath failed, error %ld\n", static_cast<long>(ENOENT));
        why = reason(ENOENT);
        return nullptr;
    }
    auto e = std::make_unique<CacheEntry>();
    e->fd.reset(temp_file_open_anonymous(dir, "libkelvo"));
    if (!e->fd.valid()) {
        why = reason(errno);
        fprintf(stderr, "failed to create temporary file for '%s': %s\n", image.c_str(), why.c_str());
        return nullptr;
    }
    e->image.fd = e->fd.get();

    // The archive reads the package's own copy; a change of the file is only
    // worth a line (a file read in place is checked by the extraction).
    package_note_change();
    std::string failure;
    bool extracted;
    {
        std::lock_guard<std::mutex> reading(cache().archive);
        ZipArchiveHandle archive = package_archive();
        ZipEntry entry{};
        if (archive == nullptr || package_find_entry(archive, image, entry) != 0) {
            fprintf(stderr, "%s", zip_refusal_line(archive, image).c_str());
            why = reason(ENOENT);
            return nullptr;
        }
        package_log_extracting(image, entry.uncompressed_length);
        extracted = package_extract_to_fd(archive, entry, e->fd.get(), failure);
    }
    if (!extracted) {
        fprintf(stderr, "failed to extract '%s': %s\n", image.c_str(), failure.c_str());
        why = reason(EIO);
        return nullptr;
    }
    uint64_t length = 0;
    if (!size_of(e->fd.get(), length) || !fd_seek(e->fd.get(), 0)) {
        why = reason(errno);
        print_load_failure(image, why);
        return nullptr;
    }
    int64_t size = static_cast<int64_t>(length);

    bool ok = false;
    switch (request.kind) {
    case ImageKind::File:
    case ImageKind::PartitionTable:
        ok = prepare_file(*e, request, size, why);
        break;
    case ImageKind::Sparse:
        ok = prepare_sparse(*e, request, why);
        break;
    case ImageKind::Memory:
        ok = prepare_memory(*e, size, why);
        break;
    case ImageKind::None:
        why = reason(EINVAL);
        break;
    }
    if (!ok) return nullptr;
    return e;
}

}  // namespace

bool image_cache_load(const ImageRequest& request, LoadedImage& out, std::string& why) {
    std::string key = request.command + "_" + request.image + "_" + std::to_string(request.limit);
    if (request.kind == ImageKind::Sparse) key += "_" + std::to_string(request.capacity);

    Cache& c = cache();
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        std::shared_ptr<Slot>& found = c.slots[key];
        if (!found) found = std::make_shared<Slot>();
        slot = found;
    }
    // A fatal sparse error unwinds through this lock; the slot stays empty
    // and the next device tries again.
    std::lock_guard<std::mutex> filling(slot->lock);
    if (!slot->entry) {
        std::unique_ptr<CacheEntry> entry = extract(request, why);
        if (!entry) return false;
        slot->entry = std::move(entry);
        ++c.filled;
    }
    out = slot->entry->image;
    return true;
}

void image_cache_release() {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    c.slots.clear();
    c.filled = 0;
}

size_t image_cache_size() { return cache().filled.load(); }
