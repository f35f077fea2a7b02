#include "flash/requests/download_limit.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "flash/client_util.h"
#include "flash/requests/fastboot.h"

namespace {

constexpr int64_t kSmallestLimit = 4200;  // room for the smallest sparse file

}  // namespace

int64_t device_download_limit(Transport& transport, std::string& why) {
    // An answer missing or not a number reads as the system's texts of EIO
    // and EINVAL, as the hosts' logs have always shown them; a limit too
    // small says so, where EINVAL would blame the package's image.
    std::string answer;
    if (!fastboot_read_variable(transport, "max-download-size", answer) || answer.empty()) {
        fprintf(stderr, "target didn't report max-download-size\n");
        why = strerror(EIO);
        return -1;
    }
    std::vector<char> buffer(answer.begin(), answer.end());
    buffer.push_back('\0');
    std::string trimmed = trim_in_place(buffer.data());
    uint64_t value = 0;
    if (!parse_download_limit(trimmed, value)) {
        fprintf(stderr, "couldn't parse max-download-size '%s'\n", trimmed.c_str());
        why = strerror(EINVAL);
        return -1;
    }
    if (value != 0)
        fprintf(stderr, "target reported max download size of %lld bytes\n", static_cast<long long>(value));
    int64_t limit = static_cast<int64_t>(value);
    if (limit < kSmallestLimit) {
        printf("target max download size is too small to hold the minimum sparse file\n");
        why = format_text("the device's max download size of %lld bytes is below the %lld the smallest sparse "
                          "file needs",
                          static_cast<long long>(limit), static_cast<long long>(kSmallestLimit));
        return -1;
    }
    return limit;
}

bool parse_download_limit(const std::string& text, uint64_t& value) {
    return text_parse_number(text, UINT64_MAX, value);
}
