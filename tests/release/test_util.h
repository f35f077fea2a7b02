// Helpers shared by the release package tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "scratch_fd.h"

// Parse errors are not reported: whatever the reader left in v is returned and the error text is
// dropped.
inline Json::Value parse_json(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, &err);
    return v;
}

inline std::vector<uint8_t> read_fd(int fd) {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    // Rewinds first, so the whole file is read whatever the descriptor's offset was. The offset is
    // left at the end.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    return out;
}

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // Little-endian: bytes 01 02 03 04 give 0x04030201.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
