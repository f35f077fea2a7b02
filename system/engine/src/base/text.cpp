/*
 * Converts between UTF-8 and UTF-16 by decoding one code point at a time and re-encoding it, so
 * invalid input turns into U+FFFD on the way; the ANSI code page forms forward to the UTF-8 ones.
 * Also finds where a buffer ends in a cut multi-byte sequence and reads bounded decimal or
 * hexadecimal numbers.
 */
#include "base/text.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing `i`. An invalid or truncated
// sequence yields U+FFFD and consumes its maximal valid prefix (at least one byte).
char32_t decode_utf8(const std::string& s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) { ++i; return b0; }
    size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F;
        // Narrowed ranges for the first continuation byte reject overlong and surrogate forms:
        // after E0 only A0..BF (lower is overlong), after ED only 80..9F (higher encodes
        // U+D800..U+DFFF).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07;
        // After F0 the second byte must be 90..BF to avoid overlongs; after F4 it must be 80..8F
        // so the result stays at or below U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else { ++i; return kReplacement; }
    ++i;
    for (size_t k = 0; k < need; ++k) {
        // A truncated sequence consumes only the bytes present, and an out-of-range byte is left
        // for the next call, e.g. E2 41 gives U+FFFD and then 'A'.
        if (i >= s.size()) return kReplacement;
        unsigned char b = byte(i);
        if (b < lo || b > hi) return kReplacement;
        lo = 0x80; hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string text_widen_utf8(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) append_utf16(out, decode_utf8(text, i));
    return out;
}

std::string text_narrow_utf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // A valid pair combines into one code point, e.g. D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::u16string text_widen_acp(const std::string& text) { return text_widen_utf8(text); }
std::string text_narrow_acp(const std::u16string& text) { return text_narrow_utf8(text); }

std::string text_utf8_to_acp(const std::string& text) { return text_narrow_acp(text_widen_utf8(text)); }

std::string text_sanitize_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) append_utf8(out, decode_utf8(text, i));
    return out;
}

size_t text_utf8_complete_prefix(const char* text, size_t length) {
    // Look back at most three bytes for a lead byte whose sequence is cut off.
    size_t back = 0;
    // Example: a buffer ending in E2 82 has back 1, and lead E2 wants 3 bytes where only 2 are
    // present, so the prefix stops before E2; a buffer ending in E2 82 AC is kept whole.
    while (back < 3 && back < length &&
           (static_cast<unsigned char>(text[length - 1 - back]) & 0xC0) == 0x80)
        ++back;
    // A buffer of up to three continuation bytes has no lead byte and is returned whole.
    if (back == length) return length;
    unsigned char lead = static_cast<unsigned char>(text[length - 1 - back]);
    size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (want > back + 1) return length - 1 - back;
    return length;
}

bool text_parse_number(const std::string& text, uint64_t limit, uint64_t& out) {
    size_t at = 0;
    unsigned base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    // An empty text or a bare "0x" is not a number.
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
        // Checking digit > limit first keeps limit - digit from wrapping; e.g. with limit 255, v
        // 25 and digit 6: 25 > 249/10 = 24, so 256 is refused.
        if (digit > limit || v > (limit - digit) / base) return false;
        v = v * base + digit;
    }
    out = v;
    return true;
}
