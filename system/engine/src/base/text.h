// Conversions between UTF-8, UTF-16 and the ANSI code page, and numbers read
// from text. On Linux the ANSI code page is UTF-8 whatever the process locale
// says. Invalid input becomes U+FFFD; an empty input gives an empty result.
#pragma once

#include <cstdint>
#include <string>

std::u16string text_widen_utf8(const std::string& text);
std::string text_narrow_utf8(const std::u16string& text);
std::u16string text_widen_acp(const std::string& text);
std::string text_narrow_acp(const std::u16string& text);
// A UTF-8 text in the ANSI code page, as the Windows-era lines show a path.
std::string text_utf8_to_acp(const std::string& text);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string text_sanitize_utf8(const std::string& text);

// Length of the complete UTF-8 prefix of `text`: a multi-byte sequence cut off
// at the end is not counted.
size_t text_utf8_complete_prefix(const char* text, size_t length);

// Any thread. A whole text read as a number: hexadecimal after "0x"/"0X",
// decimal otherwise, digits only. False when it is not one or exceeds
// `limit`.
bool text_parse_number(const std::string& text, uint64_t limit, uint64_t& out);
