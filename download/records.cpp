/*
 * Builds framed records and writes them to standard error under one process-wide mutex. format
 * assembles the bytes, and emit writes them through a temporary RecordWriter; the public writers
 * wrap emit. result_record and info_record return the bytes instead, so a caller can hold them and
 * write them later under its own RecordWriter. exit_between_records takes the same mutex and never
 * releases it, so the exit cannot cut a record short.
 */
#include "records.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "channel_codes.h"

namespace frontend {

namespace {

constexpr char kStart = '\xFF';
constexpr char kKeyEnd = '\xFC';
constexpr char kField = '\xFD';
constexpr char kEnd = '\xFE';

std::mutex& record_mutex() {
    static std::mutex* m = new std::mutex;  // outlives every thread that writes
    return *m;
}

// Bytes 0xFC..0xFF are the framing bytes. A text holding any of them is dropped whole, leaving
// that key, value or field empty while the frame stays intact.
bool representable(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0xFC) return false;
    return true;
}

// Standard error behaves as a text-mode stream: every LF leaves as CR LF.
void append_text(std::string& out, std::string_view text) {
    if (!representable(text)) return;  // a framing byte would break the record
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
}

std::string format(std::string_view key, std::string_view value,
                   std::initializer_list<RecordField> fields) {
    std::string out;
    out.reserve(64);
    out.push_back(kStart);
    append_text(out, key);
    out.push_back(kKeyEnd);
    append_text(out, value);
    for (const RecordField& f : fields) {
        out.push_back(kField);
        // A number field goes out as decimal text, so 7 becomes "7" and can never produce a
        // framing byte.
        if (f.is_number)
            out += std::to_string(f.number);
        else
            append_text(out, f.text);
    }
    out.push_back(kEnd);
    out += "\r\n";
    return out;
}

void emit(std::string_view key, std::string_view value,
          std::initializer_list<RecordField> fields) noexcept {
    try {
        std::string out = format(key, value, fields);
        // The temporary writer holds the lock for this one write only, so the record lands whole
        // between other threads' records.
        RecordWriter().write(out);
    } catch (...) {
        // Out of memory: the record is lost, the caller carries on.
    }
}

}  // namespace

std::string result_record(uint32_t code) { return format(kKeyResult, std::to_string(code), {}); }

std::string info_record(std::string_view tag, std::initializer_list<RecordField> fields) {
    return format(kKeyInfo, tag, fields);
}

RecordWriter::RecordWriter() : lock_(record_mutex()) {}

void RecordWriter::write(std::string_view bytes) noexcept {
    const char* p = bytes.data();
    size_t left = bytes.size();
    // A partial write moves p on and retries the remainder. A call interrupted by a signal is
    // retried without losing bytes.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the reader went away; nothing to report it to
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void write_result(uint32_t code) { emit(kKeyResult, std::to_string(code), {}); }

void write_result(uint32_t code, std::initializer_list<RecordField> fields) {
    emit(kKeyResult, std::to_string(code), fields);
}

void write_error(uint32_t code) { emit(kKeyError, std::to_string(code), {}); }

void write_info(std::string_view tag, std::initializer_list<RecordField> fields) {
    emit(kKeyInfo, tag, fields);
}

void exit_between_records(int status) {
    // The lock is kept until _exit. A record already being written finishes first, and every other
    // thread blocks at its next record.
    record_mutex().lock();
    _exit(status);
}

}  // namespace frontend
