/*
 * Runs the channel commands that drive the outside boot-loader library. Each command first checks
 * that the library is bound and that the state is idle, and answers with a code when either check
 * fails. The commands share one instance record in fs.instance. It is created by the outside
 * library, and the commands read and write it only at fixed byte offsets through memcpy. Reading a
 * BLF file and preparing an upload return their answer. Starting the boot loader writes its own
 * result and moves the state to the boot loader. The library's status callback then reports each
 * status as an info record.
 */
#include "boot_loader.h"

#include <cstring>
#include <memory>
#include <string>

#include "channel_codes.h"
#include "instance_layout.h"
#include "library_binding.h"
#include "numbers.h"
#include "records.h"
#include "text_convert.h"

namespace frontend {

namespace {

// A hex token as the outside libraries want a path: the decoded bytes are
// code-page text, widened to a NUL-terminated UTF-16 text.
std::u16string decode_path(const CommandToken& token) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[token.length + 1]);
    uint32_t n = hex_decode(token.start, token.length, bytes.get());
    bytes[n] = 0;
    const char* text = reinterpret_cast<const char*>(bytes.get());
    // strlen stops at the first zero byte, so a path whose hex decodes to an embedded zero is cut
    // short there.
    return acp_to_utf16(std::string_view(text, std::strlen(text)));
}

// memcpy lets the offset be unaligned; the word is read in host byte order.
uint32_t read_word(const void* record, size_t offset) {
    uint32_t v;
    std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
    return v;
}

void write_word(void* record, size_t offset, uint32_t v) {
    std::memcpy(static_cast<char*>(record) + offset, &v, sizeof v);
}

// Frees the previous record before asking for a new one, so only one is held. fs.instance may be
// null afterwards, and every caller checks for that.
void renew_instance(FrontEndState& fs) {
    if (fs.instance) fs.outside.FreeInstanceParams(fs.instance);
    fs.instance = fs.outside.MallocInstanceParams();
}

}  // namespace

uint32_t command_read_blf(FrontEndState& fs, const CommandToken& path) {
    if (!outside_bound(fs)) return kAnswerNotLoaded;
    if (fs.state != kStateIdle) return kAnswerNotIdle;
    renew_instance(fs);
    if (!fs.instance) return kAnswerNoInstance;
    std::u16string wide = decode_path(path);
    return fs.outside.ReadBLF(fs.instance, wide.c_str()) ? kAnswerDone : kAnswerFailed;
}

uint32_t command_prepare_upload(FrontEndState& fs, const CommandToken& path,
                                const CommandToken& flag) {
    if (!outside_bound(fs)) return kAnswerNotLoaded;
    if (fs.state != kStateIdle) return kAnswerNotIdle;
    uint32_t value = 0;
    if (parse_uint_token(flag, &value, 1) != kParsed) return kAnswerBadArgument;
    fs.command4_flag = value;
    // Flag 0 starts from a fresh record; flag 1 keeps the current one, for example the one ReadBLF
    // filled.
    if (value == 0) renew_instance(fs);
    if (!fs.instance) return kAnswerNoInstance;
    write_word(fs.instance, kInstanceUploadWordOffset, 1);
    uint32_t flags = read_word(fs.instance, kInstanceFlagsOffset);
    // Only the upload bit changes; the other flag bits stay as they were.
    flags = value ? (flags | kInstanceUploadFlagBit) : (flags & ~kInstanceUploadFlagBit);
    write_word(fs.instance, kInstanceFlagsOffset, flags);
    std::u16string wide = decode_path(path);
    return fs.outside.PrepareUpload(fs.instance, wide.c_str()) ? kAnswerDone : kAnswerFailed;
}

// Unlike the two commands above, this writes its own result record. The state moves to the boot
// loader only after a success.
void command_start_boot_loader(FrontEndState& fs) {
    if (!outside_bound(fs)) return write_result(kAnswerNotLoaded);
    if (fs.state != kStateIdle) return write_result(kAnswerNotIdle);
    if (!fs.instance) return write_result(kAnswerNoInstance);
    BlStatusCallback cb = &on_bl_status;
    void* context = nullptr;
    char* record = static_cast<char*>(fs.instance);
    std::memcpy(record + kInstanceCallbackOffset, &cb, sizeof cb);
    std::memcpy(record + kInstanceContextOffset, &context, sizeof context);
    // A return of 0 from InitializeBL means failure, and the state stays idle.
    if (fs.outside.InitializeBL(fs.instance) == 0) return write_result(kAnswerFailed);
    write_result(kAnswerDone);
    fs.state = kStateBootLoader;
}

void on_bl_status(void*, void*, const void* status) {
    if (!status) return;
    try {
        const char* rec = static_cast<const char*>(status);
        // Read the text unit by unit: the record need not be aligned for char16_t.
        std::u16string units;
        // At most kStatusTextMaxUnits units are read. The text ends at the first zero unit, or at
        // the limit if no zero comes first.
        for (size_t i = 0; i < kStatusTextMaxUnits; ++i) {
            char16_t u;
            std::memcpy(&u, rec + kStatusTextOffset + 2 * i, sizeof u);
            if (u == 0) break;
            units.push_back(u);
        }
        std::string text;
        utf16_to_acp(units.c_str(), units.size(), text);  // empty when unrepresentable
        write_info(kTagBootLoaderStatus, {RecordField(std::string_view(text)),
                               read_word(rec, kStatusNumber2916Offset),
                               read_word(rec, kStatusNumber2920Offset),
                               read_word(rec, kStatusNumber8Offset)});
    } catch (...) {
        // Nothing may leave a callback of the outside library.
    }
}

}  // namespace frontend
