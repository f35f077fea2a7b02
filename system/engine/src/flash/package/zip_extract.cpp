/*
 * Extracts one archive member into a caller's sink, then checks the byte count and CRC-32 of what
 * the sink took against the entry. Pass sits between the data and the sink: each chunk goes to the
 * sink first, and only then is it added to the running length and CRC. The data comes either from
 * the library's ProcessZipEntryContents or, when `dataFd` is given, from a read in place at the
 * entry's offset, which copies stored data or inflates deflated data. The file and memory variants
 * only supply the sink.
 */
#include "flash/package/zip_extract.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <ziparchive/zip_archive.h>
#include <zlib.h>

#include "platform/fd_io.h"

namespace {

std::string hex32(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%08x", v);
    return text;
}

// `sinkFailed` tells a sink's refusal, whose reason the sink has already put in `why`, apart from
// a failure of the reader or the inflater.
struct Pass {
    const ZipSink* sink;
    std::string* why;
    uint64_t length = 0;
    uint32_t crc = 0;
    bool sinkFailed = false;

    static bool take(const uint8_t* data, size_t length, void* self) {
        Pass& p = *static_cast<Pass*>(self);
        if (!(*p.sink)(data, length, *p.why)) {
            p.sinkFailed = true;
            return false;
        }
        // Only bytes the sink accepted are counted; starting from a crc of 0, crc32_z gives the
        // standard CRC-32 that the entry records.
        p.crc = static_cast<uint32_t>(crc32_z(p.crc, data, length));
        p.length += length;
        return true;
    }
};

// The member's data read from the archive's file at its offsets, stored or
// inflated, through `pass`. 0, -1 with `why` set, or the library's error code.
int32_t extract_in_place(int fd, const ZipEntry& entry, Pass& pass, std::string& why) {
    constexpr size_t kChunk = size_t(1) << 20;
    if (entry.offset < 0) {
        why = "its data offset is invalid";
        return -1;
    }
    const uint64_t start = static_cast<uint64_t>(entry.offset);
    if (entry.method == kCompressStored) {
        // At most 1 MiB: a 300-byte member gets a 300-byte buffer and one read. A zero-length
        // member gets an empty buffer, the loop never runs, and the result is 0.
        std::vector<uint8_t> buffer(std::min<size_t>(kChunk, entry.uncompressed_length));
        for (uint64_t done = 0; done < entry.uncompressed_length;) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), entry.uncompressed_length - done));
            // Cleared so that a short read which sets no errno reports "it ended early" rather
            // than some earlier error.
            errno = 0;
            if (!fd_read_exact_at(fd, start + done, buffer.data(), want)) {
                why = std::string("cannot read the package: ") + (errno ? strerror(errno) : "it ended early");
                return -1;
            }
            if (!Pass::take(buffer.data(), want, &pass)) return -1;
            done += want;
        }
        return 0;
    }
    // Deflated: zip_extract_checked refused every other method.
    struct Reader : zip_archive::Reader {
        int fd;
        uint64_t start;
        // The offsets Inflate asks for count from the start of the member's data, so they are
        // shifted by `start`.
        bool ReadAtOffset(uint8_t* buf, size_t len, uint32_t offset) const override {
            return fd_read_exact_at(fd, start + offset, buf, len);
        }
    } reader;
    reader.fd = fd;
    reader.start = start;
    struct Writer : zip_archive::Writer {
        Pass* pass;
        bool Append(uint8_t* buf, size_t size) override { return Pass::take(buf, size, pass); }
    } writer;
    writer.pass = &pass;
    return zip_archive::Inflate(reader, entry.compressed_length, entry.uncompressed_length, &writer, nullptr);
}

}  // namespace

bool zip_extract_checked(ZipArchiveHandle archive, ZipEntry& entry, const ZipSink& sink, std::string& why,
                         int dataFd) {
    why.clear();
    if (entry.method != kCompressStored && entry.method != kCompressDeflated) {
        // Defensive: a download's lookup (zip_find_entry) refuses such a
        // member first. An entry found otherwise would end the library's
        // extraction on a code that says nothing of it, and the read in
        // place knows these two methods only.
        why = "unsupported compression method " + std::to_string(entry.method);
        return false;
    }
    Pass pass;
    pass.sink = &sink;
    pass.why = &why;
    int32_t rc = dataFd >= 0 ? extract_in_place(dataFd, entry, pass, why)
                             : ProcessZipEntryContents(archive, &entry, &Pass::take, &pass);
    // Checked before `rc`: a sink refusal also makes the reader fail with its own code, and that
    // code's text would replace the sink's reason.
    if (pass.sinkFailed) return false;
    if (rc != 0) {
        // -1 with a reason comes from the read in place. Any other code, or -1 with no reason,
        // takes the library's text.
        if (rc != -1 || why.empty()) why = ErrorCodeString(rc);
        return false;
    }
    // Catches data that ends early; for example, 4096 bytes delivered where the entry says 8192.
    if (pass.length != entry.uncompressed_length) {
        why = std::to_string(pass.length) + " bytes where the archive says " +
              std::to_string(entry.uncompressed_length);
        return false;
    }
    if (pass.crc != entry.crc32) {
        why = "checksum " + hex32(pass.crc) + " where the archive says " + hex32(entry.crc32);
        return false;
    }
    return true;
}

bool zip_extract_to_fd(ZipArchiveHandle archive, ZipEntry& entry, int fd, std::string& why, int dataFd) {
    return zip_extract_checked(
        archive, entry,
        [fd](const uint8_t* data, size_t length, std::string& reason) {
            if (fd_write_all(fd, data, length)) return true;
            reason = std::string("cannot write the extracted bytes: ") + strerror(errno);
            return false;
        },
        why, dataFd);
}

bool zip_extract_to_memory(ZipArchiveHandle archive, ZipEntry& entry, uint8_t* out, size_t size, std::string& why,
                           int dataFd) {
    size_t filled = 0;
    return zip_extract_checked(
        archive, entry,
        [&](const uint8_t* data, size_t length, std::string& reason) {
            // Written as a subtraction because `filled` never exceeds `size`, so `size - filled`
            // cannot wrap where `filled + length` could overflow.
            if (length > size - filled) {
                reason = "more than the " + std::to_string(size) + " bytes the archive says";
                return false;
            }
            memcpy(out + filled, data, length);
            filled += length;
            return true;
        },
        why, dataFd);
}
