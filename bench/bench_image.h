// The image bytes the benchmarks move: blocks of 4096 bytes, a third noise, a
// third zeros, a third text-like repeats, so that deflate has work of both
// kinds and the same bytes come back every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace bench {

inline std::string mixed_image(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (size_t block = 0; block * 4096 < size; ++block) {
        size_t at = block * 4096, end = std::min(size, at + 4096);
        for (size_t i = at; i < end; ++i) {
            if (block % 3 == 0) {
                x = x * 1664525u + 1013904223u;
                s[i] = static_cast<char>(x >> 24);
            } else if (block % 3 == 2) {
                s[i] = "kelvo image line "[(i + block) % 17];
            }
        }
    }
    return s;
}

}  // namespace bench
