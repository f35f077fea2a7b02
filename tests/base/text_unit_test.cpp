// Text widened to UTF-16 and narrowed back (UTF-8 and the code page), invalid
// input, sequences cut at a buffer's end, and numbers read from text.
#include <gtest/gtest.h>

#include "base/text.h"

// Each sample must come back unchanged through both UTF-8 and the code page, including the empty
// string and a NUL kept by its length.
TEST(Text, RoundTripsAndEmptyInput) {
    const std::string samples[] = {"", "plain", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
                                   "\xF0\x9F\x98\x80 smile", std::string("nul\0inside", 10)};
    for (const auto& s : samples) {
        EXPECT_EQ(text_narrow_utf8(text_widen_utf8(s)), s);
        EXPECT_EQ(text_narrow_acp(text_widen_acp(s)), s);
    }
    // One code point above U+FFFF widens to a surrogate pair of two UTF-16 units.
    EXPECT_EQ(text_widen_utf8("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
    EXPECT_TRUE(text_widen_utf8("").empty());
}

// The cases fix how many replacements a bad stretch yields: one per byte of the overlong C0 AF and
// of the encoded surrogate, but a single one for a truncated sequence.
TEST(Text, InvalidInputBecomesReplacementNotEmpty) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"caf\xE9", "caf\xEF\xBF\xBD"},                        // a single-byte code page byte
        {"a\xC3", "a\xEF\xBF\xBD"},                            // cut-off sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
        {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // encoded surrogate
        {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated three-byte sequence
    };
    for (const auto& c : cases) EXPECT_EQ(text_sanitize_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(text_narrow_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// The prefix stops before a trailing sequence that lacks bytes: "ab" C3 keeps 2, "a" F0 9F 98
// keeps 1, and the complete F0 9F 98 80 keeps all 5.
TEST(Text, CompletePrefixKeepsSequencesWhole) {
    struct Case {
        std::string in;
        size_t prefix;
    } cases[] = {
        {"abc", 3}, {"ab\xC3", 2}, {"ab\xC3\xA9", 4}, {"a\xE6\x97", 1}, {"a\xF0\x9F\x98", 1},
        {"a\xF0\x9F\x98\x80", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(text_utf8_complete_prefix(c.in.data(), c.in.size()), c.prefix);
}

// Accepts decimal or 0x/0X hex spanning the whole text, with no sign or blank. A value above the
// limit, or above 2^64 - 1, fails rather than wrapping.
TEST(Text, NumbersReadWholeAndWithinTheirLimit) {
    struct Case {
        const char* in;
        uint64_t limit;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"65535", 0xFFFF, true, 0xFFFF},
        {"0xFFFF", 0xFFFF, true, 0xFFFF},
        {"0Xff", 0xFFFF, true, 0xFF},
        {"65536", 0xFFFF, false, 0},
        {"0x10000", 0xFFFF, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},  // one past: no wrap to 0
        {"0x10000000000000000", UINT64_MAX, false, 0},
        {"", UINT64_MAX, false, 0},
        {"0x", UINT64_MAX, false, 0},
        {"12a", UINT64_MAX, false, 0},
        {" 12", UINT64_MAX, false, 0},
        {"-1", UINT64_MAX, false, 0},
        {"0", 0, true, 0},
        {"1", 0, false, 0},
    };
    for (const auto& c : cases) {
        // 7 matches no expected value, so a success that leaves v unset is caught.
        uint64_t v = 7;
        EXPECT_EQ(text_parse_number(c.in, c.limit, v), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.in;
        }
    }
}
