/*
 * Splits one command line into tokens that point into the line's own text, so they are valid only
 * while that text is. A comma separates tokens, a semicolon ends the command, and a double-quoted
 * token may contain either separator. On any failure *count stays 0, even if some tokens were
 * already filled.
 */
#include "tokenizer.h"

namespace frontend {

namespace {

void skip_blanks(LineCursor& c) {
    while (c.pos < c.length && c.text[c.pos] == ' ') ++c.pos;
}

}  // namespace

int split_command_line(LineCursor& c, CommandToken* tokens, uint32_t* count) {
    uint32_t n = 0;
    *count = 0;
    // An empty line, or a cursor already at its end, gives count 0 with kParsed.
    if (c.pos >= c.length) return kParsed;
    auto add = [&](const char* start, uint32_t length, uint8_t quoted) {
        if (n == kMaxTokens) return false;
        // An empty token keeps a null start. parse_uint_token and hex_decode both treat that as
        // empty input.
        tokens[n].start = length ? start : nullptr;
        tokens[n].length = length;
        tokens[n].quoted = quoted;
        ++n;
        return true;
    };
    for (;;) {
        skip_blanks(c);
        if (c.pos >= c.length) {
            // Blanks after a final comma end in one empty token. "5, " gives "5" followed by an
            // empty token.
            if (!add(nullptr, 0, 0)) return kTooManyTokens;
            break;
        }
        char ch = c.text[c.pos];
        if (ch == ';') break;
        if (ch == ',') {
            // A comma with nothing before it is an empty token, so ",,7" gives two empty tokens
            // and then "7".
            if (!add(nullptr, 0, 0)) return kTooManyTokens;
            ++c.pos;
            continue;
        }
        if (ch == '"') {
            uint32_t begin = ++c.pos;
            while (c.pos < c.length && c.text[c.pos] != '"') ++c.pos;
            // An unclosed quote refuses the whole line.
            if (c.pos >= c.length) return kMalformedLine;
            if (!add(c.text + begin, c.pos - begin, 1)) return kTooManyTokens;
            ++c.pos;
            skip_blanks(c);
            if (c.pos >= c.length) break;
            ch = c.text[c.pos];
            if (ch != ',' && ch != ';') return kMalformedLine;
            // After a quoted token both separators only separate, and the end
            // of the line right after one adds no empty token.
            ++c.pos;
            if (c.pos >= c.length) break;
            continue;
        }
        // Only leading blanks are skipped. An unquoted token keeps any trailing blanks, so "6 ,x"
        // yields "6 ", which parse_uint_token refuses.
        uint32_t begin = c.pos;
        while (c.pos < c.length && c.text[c.pos] != ',' && c.text[c.pos] != ';') ++c.pos;
        if (!add(c.text + begin, c.pos - begin, 0)) return kTooManyTokens;
        if (c.pos >= c.length || c.text[c.pos] == ';') break;
        ++c.pos;  // the comma; a token follows, empty at the end of the line
    }
    *count = n;
    return kParsed;
}

}  // namespace frontend
