/*
 * Asks the device for its max-download-size variable, parses it as decimal or 0x-prefixed hex with
 * overflow checking, and refuses limits too small for the smallest sparse file. Each failure
 * prints a line, puts the strerror text of EIO or EINVAL into `why` and returns -1; otherwise the
 * limit in bytes is returned.
 */
#include "flash/download_limit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "flash/client_util.h"
#include "flash/fastboot.h"

namespace {

constexpr int64_t kSmallestLimit = 4200;  // room for the smallest sparse file

}  // namespace

int64_t device_download_limit(Transport& transport, std::string& why) {
    // The reasons read as the system's texts of EIO and EINVAL, as the hosts'
    // logs have always shown them.
    std::string answer;
    if (!fastboot_read_variable(transport, "max-download-size", answer) || answer.empty()) {
        fprintf(stderr, "target didn't report max-download-size\n");
        why = strerror(EIO);
        return -1;
    }
    std::vector<char> buffer(answer.begin(), answer.end());
    buffer.push_back('\0');
    // trim_in_place needs a writable NUL-terminated buffer, so the answer is copied into one
    // first; "  0x1000\n" becomes "0x1000".
    std::string trimmed = trim_in_place(buffer.data());
    uint64_t value = 0;
    if (!parse_download_limit(trimmed, value)) {
        fprintf(stderr, "couldn't parse max-download-size '%s'\n", trimmed.c_str());
        why = strerror(EINVAL);
        return -1;
    }
    // Zero parses but gets no report line; the size check below refuses it.
    if (value != 0)
        fprintf(stderr, "target reported max download size of %lld bytes\n", static_cast<long long>(value));
    int64_t limit = static_cast<int64_t>(value);
    if (limit < kSmallestLimit) {
        printf("target max download size is too small to hold the minimum sparse file\n");
        why = strerror(EINVAL);
        return -1;
    }
    return limit;
}

bool parse_download_limit(const std::string& text, uint64_t& value) {
    size_t at = 0;
    unsigned base = 10;
    // Only a 0x or 0X prefix selects hex; a leading 0 alone stays decimal, so "010" is ten.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    if (at == text.size()) return false;
    uint64_t v = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Checked before multiplying: v*base+digit fits in 64 bits only when v <=
        // (UINT64_MAX-digit)/base.
        if (v > (UINT64_MAX - digit) / base) return false;
        v = v * base + digit;
    }
    value = v;
    return true;
}
