// The front end's command channel: lines read from standard input, split
// into tokens, numbers and hex texts decoded, commands carried out against
// stand-ins of the libraries, and every answer framed on standard error.
// Checks: the line reader against an independent split of the input, the
// tokens against a second pass over their canonical form, numbers and hex
// texts against their re-encoding, what reaches the libraries against the
// token's own decoding, and every record's framing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "boot_loader.h"
#include "engine_calls.h"
#include "front_state.h"
#include "fuzz_support.h"
#include "instance_layout.h"
#include "line_reader.h"
#include "numbers.h"
#include "text_convert.h"
#include "tokenizer.h"

using namespace frontend;

namespace {

// What the stand-ins were handed by the last command.
struct Seen {
    std::string engine_text;
    std::u16string path;
    int calls = 0;
} g_seen;

EngineEventCallback g_callback = nullptr;
void* g_callback_user = nullptr;

int fake_init() { return 0; }
void fake_register(EngineEventCallback cb, void* user) {
    g_callback = cb;
    g_callback_user = user;
}
int fake_call(const char* text) {
    g_seen.engine_text = text;
    ++g_seen.calls;
    // Texts that begin with "{" are taken, as the engine takes JSON.
    return text[0] == '{' ? 0 : -1;
}
void* fake_malloc_instance() { return calloc(1, 128); }
void fake_free_instance(void* p) { free(p); }
bool fake_path(void*, const char16_t* path) {
    g_seen.path = path;
    ++g_seen.calls;
    return !g_seen.path.empty();
}
int fake_initialize(void*) { return 1; }

// The lines of `input` as the channel should see them: cut at LF, one CR
// before the LF dropped, cut at the first NUL; none for a line longer than
// the buffer. An empty input has no line; a last line without LF counts.
struct Line {
    bool too_long;
    std::string text;
};
std::vector<Line> expected_lines(std::string_view input) {
    std::vector<Line> lines;
    size_t at = 0;
    while (at < input.size()) {
        size_t end = input.find('\n', at);
        size_t next = end == std::string_view::npos ? input.size() : end + 1;
        std::string_view raw = input.substr(at, (end == std::string_view::npos ? input.size() : end) - at);
        if (end != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        Line line{raw.size() > kLineBufferSize - 1, std::string()};
        if (!line.too_long) line.text = std::string(raw.substr(0, raw.find('\0')));
        lines.push_back(std::move(line));
        at = next;
    }
    return lines;
}

std::string token_text(const CommandToken& t) { return t.start ? std::string(t.start, t.length) : std::string(); }

// The tokens again from a line made of them: quoted ones in quotes, the
// others as they were (an empty one as a blank, which also stands at the end
// of a line after a quoted token), joined by commas.
void check_canonical(const CommandToken* tokens, uint32_t count) {
    std::string line;
    for (uint32_t i = 0; i < count; ++i) {
        if (i) line += ',';
        if (tokens[i].quoted)
            line += "\"" + token_text(tokens[i]) + "\"";
        else
            line += tokens[i].length ? token_text(tokens[i]) : " ";
    }
    LineCursor again{line.c_str(), 0, static_cast<uint32_t>(line.size())};
    CommandToken second[kMaxTokens];
    uint32_t n = 0;
    FUZZ_CHECK(split_command_line(again, second, &n) == 0);
    FUZZ_CHECK(n == count);
    for (uint32_t i = 0; i < n; ++i) {
        FUZZ_CHECK(second[i].quoted == tokens[i].quoted);
        FUZZ_CHECK(token_text(second[i]) == token_text(tokens[i]));
    }
}

void check_tokens(const std::string& text, const CommandToken* tokens, uint32_t count) {
    FUZZ_CHECK(count <= kMaxTokens);
    for (uint32_t i = 0; i < count; ++i) {
        const CommandToken& t = tokens[i];
        FUZZ_CHECK((t.start == nullptr) == (t.length == 0));
        if (!t.start) continue;
        FUZZ_CHECK(t.start >= text.c_str() && t.start + t.length <= text.c_str() + text.size());
        std::string s = token_text(t);
        if (t.quoted) {
            FUZZ_CHECK(s.find('"') == std::string::npos);
        } else {
            FUZZ_CHECK(s.find_first_of(",;") == std::string::npos);
            FUZZ_CHECK(s[0] != ' ' && s[0] != '"');
        }
    }
    check_canonical(tokens, count);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The token's hex text decoded independently, up to its first NUL byte;
// empty for text that is not whole pairs of hex digits.
std::string decoded_text(const CommandToken& t) {
    std::string s = token_text(t), out;
    if (s.size() % 2) return std::string();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::string();
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out.substr(0, out.find('\0'));
}

void check_numbers(const CommandToken& t) {
    uint32_t value = 0;
    int rc = parse_uint_token(t, &value, UINT32_MAX);
    FUZZ_CHECK(rc == 0 || rc == -3 || rc == -4);
    std::string s = token_text(t);
    bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    if (digits && s.size() <= 19) {
        unsigned long long v = strtoull(s.c_str(), nullptr, 10);
        FUZZ_CHECK(v > UINT32_MAX ? rc == -4 : (rc == 0 && value == v));
    }
    if (rc == 0) {
        for (const std::string& again : {std::to_string(value), [&] {
                 char hex[16];
                 snprintf(hex, sizeof hex, "0x%X", value);
                 return std::string(hex);
             }()}) {
            CommandToken u{static_cast<uint32_t>(again.size()), again.c_str(), 0};
            uint32_t v2 = 0;
            FUZZ_CHECK(parse_uint_token(u, &v2, UINT32_MAX) == 0 && v2 == value);
            if (value > 0) FUZZ_CHECK(parse_uint_token(u, &v2, value - 1) == -4);
        }
    }
    std::vector<uint8_t> bytes(t.length / 2 + 1);
    uint32_t n = hex_decode(t.start, t.length, bytes.data());
    if (n > 0) {
        FUZZ_CHECK(n * 2 == t.length);
        static const char kHex[] = "0123456789abcdef";
        for (uint32_t i = 0; i < n; ++i) {
            FUZZ_CHECK(tolower(static_cast<unsigned char>(t.start[2 * i])) == kHex[bytes[i] >> 4]);
            FUZZ_CHECK(tolower(static_cast<unsigned char>(t.start[2 * i + 1])) == kHex[bytes[i] & 15]);
        }
    }
}

// Valid UTF-8 comes back unchanged through UTF-16.
bool valid_utf8(const std::string& s) {
    std::u16string wide = acp_to_utf16(s);
    return wide.find(u'\uFFFD') == std::u16string::npos;
}

void check_path(const std::string& decoded) {
    FUZZ_CHECK(g_seen.path == acp_to_utf16(decoded));
    std::string back;
    FUZZ_CHECK(utf16_to_acp(g_seen.path.c_str(), g_seen.path.size(), back));
    if (valid_utf8(decoded)) FUZZ_CHECK(back == decoded);
}

// Splits the captured records: FF key FC value (FD field)* FE CR LF each, no
// framing byte inside. Returns the records as lists of texts.
std::vector<std::vector<std::string>> records_of(const std::string& out) {
    std::vector<std::vector<std::string>> records;
    size_t at = 0;
    while (at < out.size()) {
        FUZZ_CHECK(static_cast<unsigned char>(out[at]) == 0xFF);
        size_t end = out.find('\xFE', at);
        FUZZ_CHECK(end != std::string::npos && out.compare(end + 1, 2, "\r\n") == 0);
        std::vector<std::string> parts{std::string()};
        bool key_ended = false;
        for (size_t i = at + 1; i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(out[i]);
            if (c == 0xFC) {
                FUZZ_CHECK(!key_ended && parts.size() == 1);
                key_ended = true;
                parts.emplace_back();
            } else if (c == 0xFD) {
                FUZZ_CHECK(key_ended);
                parts.emplace_back();
            } else {
                FUZZ_CHECK(c < 0xFC);
                parts.back().push_back(out[i]);
            }
        }
        FUZZ_CHECK(key_ended);
        records.push_back(std::move(parts));
        at = end + 3;
    }
    return records;
}

// The text as a record carries it: LF as CR LF, empty when a byte cannot be framed.
std::string framed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0xFC) return std::string();
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

void run_line(FrontEndState& fs, const std::string& text) {
    LineCursor cursor{text.c_str(), 0, static_cast<uint32_t>(text.size())};
    CommandToken tokens[kMaxTokens];
    uint32_t count = 0;
    int rc = split_command_line(cursor, tokens, &count);
    FUZZ_CHECK(rc == 0 || rc == -3 || rc == -4);
    if (rc != 0) return;
    check_tokens(text, tokens, count);
    for (uint32_t i = 0; i < count; ++i) check_numbers(tokens[i]);
    uint32_t number = 0;
    if (count == 0 || parse_uint_token(tokens[0], &number, 8) != 0) return;
    // 0 exits, 2 and 8 load and unload the real libraries.
    if (number == 0 || number == 2 || number == 8) return;

    const CommandToken none;
    const CommandToken& arg1 = count > 1 ? tokens[1] : none;
    const CommandToken& arg2 = count > 2 ? tokens[2] : none;
    g_seen = Seen();
    uint32_t before = fs.state;
    std::string out;
    {
        fuzz::Captured err(2);
        run_command(fs, number, tokens, count);
        err.restore();
        out = err.text();
    }
    auto records = records_of(out);
    FUZZ_CHECK(records.size() == 1);
    FUZZ_CHECK(records[0][0] == "result" || records[0][0] == "error");
    FUZZ_CHECK(g_seen.calls <= 1);
    if (number == 6 && g_seen.calls == 1) {
        FUZZ_CHECK(g_seen.engine_text == decoded_text(arg2));
    }
    if (number == 6 && g_seen.calls == 1 && g_callback) {
        // An event relayed once the call is over carries the text as it came.
        std::string event = decoded_text(arg2);
        fuzz::Captured relay(2);
        g_callback(event.c_str(), g_callback_user);
        relay.restore();
        auto relayed = records_of(relay.text());
        FUZZ_CHECK(relayed.size() == 1 && relayed[0].size() == 3);
        FUZZ_CHECK(relayed[0][0] == "info" && relayed[0][1] == "QUR5201");
        FUZZ_CHECK(relayed[0][2] == framed(event));
    }
    if ((number == 3 || number == 4) && g_seen.calls == 1) check_path(decoded_text(arg1));
    if (number == 7) FUZZ_CHECK(fs.state == kStateIdle);
    if (number == 1) FUZZ_CHECK(records[0].size() == 3 && records[0][2] == std::to_string(before));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int dummy_library;
    const size_t fds = fuzz::open_descriptors();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<Line> lines = expected_lines(input);

    FrontEndState fs;
    g_callback = nullptr;
    g_callback_user = nullptr;
    fs.engine_lib = &dummy_library;
    fs.kov_bld_lib = &dummy_library;
    fs.vorpt_lib = &dummy_library;
    fs.engine.engine_init = fake_init;
    fs.engine.engine_register_cb = fake_register;
    fs.engine.download_init = fake_call;
    fs.engine.download_start = fake_call;
    fs.engine.download_enable_device = fake_call;
    fs.outside.MallocInstanceParams = fake_malloc_instance;
    fs.outside.FreeInstanceParams = fake_free_instance;
    fs.outside.ReadBLF = fake_path;
    fs.outside.PrepareUpload = fake_path;
    fs.outside.InitializeBL = fake_initialize;

    {
        FILE* in = fmemopen(const_cast<uint8_t*>(size ? data : reinterpret_cast<const uint8_t*>("")), size, "r");
        FUZZ_CHECK(in != nullptr);
        LineReader reader(in);
        for (const Line& want : lines) {
            LineStatus st = reader.next();
            FUZZ_CHECK(st == (want.too_long ? LineStatus::kTooLong : LineStatus::kLine));
            if (st != LineStatus::kLine) continue;
            std::string text(reader.text(), reader.length());
            FUZZ_CHECK(text == want.text);
            run_line(fs, text);
        }
        FUZZ_CHECK(reader.next() == LineStatus::kEnd);
        fclose(in);
    }

    // A boot-loader status record made of the input's first bytes.
    std::vector<uint8_t> status(kStatusNumber2920Offset + 4, 0);
    memcpy(status.data(), data, std::min(size, status.size()));
    {
        fuzz::Captured err(2);
        on_bl_status(nullptr, nullptr, status.data());
        err.restore();
        auto records = records_of(err.text());
        FUZZ_CHECK(records.size() == 1 && records[0].size() == 6 && records[0][1] == "QUR7302");
    }
    engine_event_number(std::string(input.substr(0, input.find('\0'))).c_str());

    if (fs.instance) fs.outside.FreeInstanceParams(fs.instance);
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
