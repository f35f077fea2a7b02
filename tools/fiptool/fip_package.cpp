/*
 * Reads the images to be packed into their records, lays out and writes a package, and reads a
 * package back into records. fip_load_images attaches a payload to each pack record.
 * fip_write_package places every record that holds an image behind a table of contents (ToC)
 * ending in one terminator entry, then writes the ToC and the payloads. fip_read_package walks the
 * ToC until an entry with a zero UUID, attaching each payload to the record for its UUID and
 * making an unpack record for a UUID no record has. Failures end through fip_fail or
 * fip_fail_errno.
 */
#include "tools/fiptool/fip_package.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <vector>

#include "tools/common/tool_invocation.h"
#include "tools/fiptool/fip_log.h"

namespace {

// Rounds x up to a multiple of a, which must be a power of two: align_up(100, 16) is 112 and
// align_up(112, 16) stays 112.
uint64_t align_up(uint64_t x, uint32_t a) { return (x + a - 1) & ~static_cast<uint64_t>(a - 1); }

// Zero-filled buffer of `size` bytes, or the run fails with "malloc: <what>".
std::vector<uint8_t> alloc_buffer(uint64_t size, const char* what) {
    try {
        // The vector's bytes are value-initialised to zero; catching std::exception covers both
        // bad_alloc and length_error for an oversized count.
        return std::vector<uint8_t>(static_cast<size_t>(size));
    } catch (const std::exception&) {
        fip_fail("malloc: %s", what);
    }
}

void write_zeros(FILE* f, uint64_t n, const char* name) {
    // Zeros go out in chunks of at most 4096 bytes: n = 5000 writes 4096 and then 904.
    static const uint8_t zeros[4096] = {};
    while (n > 0) {
        size_t chunk = n < sizeof zeros ? static_cast<size_t>(n) : sizeof zeros;
        if (fwrite(zeros, 1, chunk, f) != chunk) fip_fail("Failed to write %s", name);
        n -= chunk;
    }
}

}  // namespace

void fip_load_images(FipRun& run) {
    for (auto& rec : run.records) {
        // Only pack records read a file; the others keep any image already read from a package.
        if (rec->action != FipAction::pack) continue;
        const char* arg = rec->argument.c_str();
        errno = EBADF;  // a text that is no descriptor number sets nothing itself
        ToolFile in = tool_open_input(arg);
        if (!in) fip_fail_errno("fopen %s", arg);
        struct stat st;
        if (fstat(fileno(in.get()), &st) != 0) fip_fail("fstat %s", arg);

        auto image = std::make_unique<FipImage>();
        // The buffer is sized by fstat, and reading fewer bytes than that fails the run.
        image->payload = alloc_buffer(static_cast<uint64_t>(st.st_size), "failed to allocate image buffer");
        size_t size = image->payload.size();
        if (fread(image->payload.data(), 1, size, in.get()) != size) fip_fail("Failed to read %s", arg);
        in.reset();

        image->toc.uuid = rec->uuid;
        image->toc.size = size;
        // An image already present, for example one read from an existing package, is replaced by
        // the file's contents.
        if (rec->image)
            fip_debug("Replacing %s with %s", rec->option.c_str(), arg);
        else
            fip_debug("Adding image %s", arg);
        rec->image = std::move(image);
    }
}

void fip_write_package(FipRun& run, FipOutput out, uint64_t toc_flags, uint32_t align) {
    size_t n = 0;
    for (auto& rec : run.records)
        if (rec->image) ++n;

    // There is one entry for each image plus one for the terminator: three images give a header
    // followed by four entries.
    const size_t toc_size = kFipTocHeaderSize + kFipTocEntrySize * (n + 1);
    std::vector<uint8_t> toc;
    try {
        toc.resize(toc_size);
    } catch (const std::exception&) {
        errno = ENOMEM;
        fip_fail_errno("calloc");
    }
    FipTocHeader header;
    header.flags = toc_flags;
    fip_put_header(toc.data(), header);

    // Automatically placed payloads start right after the ToC.
    uint64_t running = toc_size;
    uint64_t payload_size = 0;
    uint8_t* entry = toc.data() + kFipTocHeaderSize;
    for (auto& rec : run.records) {
        if (!rec->image) continue;
        FipTocItem& item = rec->image->toc;
        // A fixed_offset of 0 means automatic placement. With running at 100, align 16 and size
        // 40, the image goes at 112 and running becomes 152. A fixed offset is kept as given and
        // only rounds running up.
        if (rec->fixed_offset == 0) {
            item.offset = align_up(running, align);
            running = item.offset + item.size;
        } else {
            item.offset = rec->fixed_offset;
            running = align_up(running, align);
        }
        item.uuid = rec->uuid;
        item.flags = 0;
        // This total includes fixed-offset images, although their bytes are not written below.
        payload_size += item.size;
        fip_put_item(entry, item);
        entry += kFipTocEntrySize;
    }
    FipTocItem terminator;
    // The terminator's offset marks the aligned end of the automatically placed payloads.
    terminator.offset = align_up(running, align);
    fip_put_item(entry, terminator);

    ToolFile f;
    // A path is opened with fopen; otherwise the text goes to tool_open_fd, with errno preset so
    // that a failure still reports an error.
    if (out.by_path) {
        f.reset(fopen(out.text, "wb"));
    } else {
        errno = EBADF;
        f = tool_open_fd(out.text, "wb");
    }
    if (!f) fip_fail_errno("fopen %s", out.text);
    fip_debug("Metadata size: %zu bytes", toc_size);

    if (fwrite(toc.data(), 1, toc_size, f.get()) != toc_size) fip_fail("Failed to write %s", out.text);
    fip_debug("Payload size: %zu bytes", static_cast<size_t>(payload_size));

    for (auto& rec : run.records) {
        // Fixed-offset images appear in the ToC, but this loop does not write their bytes.
        if (!rec->image || rec->fixed_offset != 0) continue;
        const FipImage& image = *rec->image;
        // Positions are kept below 2 GiB, the limit of a signed 32-bit file position.
        if (image.toc.offset > static_cast<uint64_t>(INT32_MAX) ||
            fseeko(f.get(), static_cast<off_t>(image.toc.offset), SEEK_SET) != 0)
            fip_fail("Failed to set file position");
        // An empty payload has no buffer to hand to fwrite.
        const size_t size = image.payload.size();
        if (size > 0 && fwrite(image.payload.data(), 1, size, f.get()) != size) fip_fail("Failed to write %s", out.text);
    }

    // Pads with zeros up to the terminator's offset when the last payload ends short of it; if
    // ftello fails, no padding is written.
    off_t end = ftello(f.get());
    if (end >= 0 && static_cast<uint64_t>(end) < terminator.offset)
        write_zeros(f.get(), terminator.offset - static_cast<uint64_t>(end), out.text);

    // A write that fails only when the buffer is flushed is still a failure.
    if (fclose(f.release()) != 0) fip_fail("Failed to write %s", out.text);
}

FipTocHeader fip_read_package(FipRun& run, const char* path) {
    // The whole file is read into memory before any entry is parsed.
    ToolFile f(fopen(path, "rb"));
    if (!f) fip_fail_errno("fopen %s", path);
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) fip_fail_errno("fstat %s", path);
    std::vector<uint8_t> data = alloc_buffer(static_cast<uint64_t>(st.st_size), "failed to load file into memory");
    if (fread(data.data(), 1, data.size(), f.get()) != data.size()) fip_fail("Failed to read %s", path);
    f.reset();

    const uint64_t file_size = data.size();
    if (file_size < kFipTocHeaderSize) fip_fail("FIP %s is truncated", path);
    FipTocHeader header = fip_get_header(data.data());
    if (header.name != kFipTocHeaderName) fip_fail("%s is not a FIP file", path);

    bool terminated = false;
    // An entry is read only if all of its bytes lie inside the file; a partial entry at the end is
    // never read.
    for (uint64_t pos = kFipTocHeaderSize; pos + kFipTocEntrySize <= file_size; pos += kFipTocEntrySize) {
        FipTocItem item = fip_get_item(data.data() + pos);
        if (fip_uuid_is_zero(item.uuid)) {
            terminated = true;
            break;
        }
        // Bounds first, so that a corrupted size never reaches the allocator.
        if (item.offset + item.size < item.offset || item.offset + item.size > file_size)
            fip_fail("FIP %s is corrupted", path);
        auto image = std::make_unique<FipImage>();
        image->toc = item;
        image->payload =
            alloc_buffer(item.size, "failed to allocate image buffer, is FIP file corrupted?");
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(item.offset),
                  data.begin() + static_cast<std::ptrdiff_t>(item.offset + item.size), image->payload.begin());

        // A known UUID attaches the payload to its existing record; an unknown one gets a "blob"
        // record that unpacks to "<uuid>.bin".
        FipImageRecord* rec = fip_record_for_uuid(run, item.uuid);
        if (!rec) {
            std::string text = fip_uuid_format(item.uuid);
            rec = &fip_make_record(run, item.uuid, text, "blob");
            fip_assign_action(*rec, FipAction::unpack, (text + ".bin").c_str());
        }
        // A second entry with the same UUID fails instead of overwriting the first.
        if (rec->image) fip_fail("FIP %s holds the image %s more than once", path, fip_uuid_format(item.uuid).c_str());
        rec->image = std::move(image);
    }
    // Reaching the end of the file without a zero-UUID entry fails, even when every entry read was
    // valid.
    if (!terminated) fip_fail("FIP %s does not have a ToC terminator entry", path);
    return header;
}
