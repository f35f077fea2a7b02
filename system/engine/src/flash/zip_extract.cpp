/*
 * Extracts one archive entry through a caller's sink and checks what came out. zip_extract_checked
 * sends each decompressed piece to the sink while it keeps a running length and CRC-32 in a Pass
 * record. After the library finishes, the totals must match the entry's recorded size and
 * checksum. The two wrappers are sinks over zip_extract_checked: one writes to a file descriptor,
 * the other fills a caller's buffer.
 */
#include "flash/zip_extract.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <ziparchive/zip_archive.h>
#include <zlib.h>

#include "platform/fd_io.h"

namespace {

// Always eight lowercase hex digits, zero-padded, so 0x1a reads "0000001a" and two checksums line
// up in the message.
std::string hex32(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%08x", v);
    return text;
}

// Carried through the library as an opaque pointer; the totals add up across every piece the entry
// is delivered in.
struct Pass {
    const ZipSink* sink;
    std::string* why;
    uint64_t length = 0;
    uint32_t crc = 0;
    bool sinkFailed = false;

    // Piece callback: a sink refusal stops the library, and the flag lets the caller keep the
    // sink's own reason in `why` rather than the library's code.
    static bool take(const uint8_t* data, size_t length, void* self) {
        Pass& p = *static_cast<Pass*>(self);
        if (!(*p.sink)(data, length, *p.why)) {
            p.sinkFailed = true;
            return false;
        }
        p.crc = static_cast<uint32_t>(crc32_z(p.crc, data, length));
        p.length += length;
        return true;
    }
};

}  // namespace

bool zip_extract_checked(ZipArchiveHandle archive, ZipEntry& entry, const ZipSink& sink, std::string& why) {
    why.clear();
    if (entry.method != kCompressStored && entry.method != kCompressDeflated) {
        // The library would end on a code that says nothing of it.
        why = "unsupported compression method " + std::to_string(entry.method);
        return false;
    }
    Pass pass;
    pass.sink = &sink;
    pass.why = &why;
    int32_t rc = ProcessZipEntryContents(archive, &entry, &Pass::take, &pass);
    // Checked before `rc` because the stop a refusal causes also shows up as a library error that
    // would overwrite the sink's reason.
    if (pass.sinkFailed) return false;
    if (rc != 0) {
        why = ErrorCodeString(rc);
        return false;
    }
    // A length that differs while every piece was accepted means the data and the entry's recorded
    // size disagree.
    if (pass.length != entry.uncompressed_length) {
        why = std::to_string(pass.length) + " bytes where the archive says " +
              std::to_string(entry.uncompressed_length);
        return false;
    }
    // crc32_z started from 0 and chained over each piece, so this is the checksum of the whole
    // output.
    if (pass.crc != entry.crc32) {
        why = "checksum " + hex32(pass.crc) + " where the archive says " + hex32(entry.crc32);
        return false;
    }
    return true;
}

bool zip_extract_to_fd(ZipArchiveHandle archive, ZipEntry& entry, int fd, std::string& why) {
    return zip_extract_checked(
        archive, entry,
        [fd](const uint8_t* data, size_t length, std::string& reason) {
            if (fd_write_all(fd, data, length)) return true;
            reason = std::string("cannot write the extracted bytes: ") + strerror(errno);
            return false;
        },
        why);
}

bool zip_extract_to_memory(ZipArchiveHandle archive, ZipEntry& entry, uint8_t* out, size_t size,
                           std::string& why) {
    size_t filled = 0;
    return zip_extract_checked(
        archive, entry,
        [&](const uint8_t* data, size_t length, std::string& reason) {
            // `filled` never passes `size`, so the subtraction cannot wrap; with size 100, filled
            // 90 and a 20-byte piece, 20 > 10 refuses the piece.
            if (length > size - filled) {
                reason = "more than the " + std::to_string(size) + " bytes the archive says";
                return false;
            }
            memcpy(out + filled, data, length);
            filled += length;
            return true;
        },
        why);
}
