#include "release/config_dir.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/never_destroyed.h"
#include "platform/dir_walk.h"
#include "platform/full_path.h"

namespace {

ConfigTables& g_tables = never_destroyed<ConfigTables>();
std::string& g_root = never_destroyed<std::string>();

Json::Value* table_for(const std::string& below_root) {
    if (below_root.find("/flash/") != std::string::npos) return &g_tables.flash;
    if (below_root.find("/partition/") != std::string::npos) return &g_tables.partition;
    if (below_root.find("/product/") != std::string::npos) return &g_tables.product;
    if (below_root.find("/template/") != std::string::npos) return &g_tables.templ;
    if (below_root.find("/security/") != std::string::npos) return &g_tables.security;
    return nullptr;
}

// jsoncpp's first error ("* Line L, Column C\n  message\n...") on one line:
// "line L, column C: message".
std::string first_error(const std::string& errors) {
    size_t at = errors.find("* Line ");
    if (at == std::string::npos) return errors;
    size_t end = errors.find('\n', at);
    std::string where = errors.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    for (char& c : where) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (end == std::string::npos) return where;
    size_t from = errors.find_first_not_of(' ', end + 1);
    size_t to = from == std::string::npos ? from : errors.find('\n', from);
    if (from == std::string::npos) return where;
    return where + ": " + errors.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The file's one JSON document; false with `why` when it cannot be read.
bool parse_file(const char* path, Json::Value& root, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    builder["allowComments"] = true;
    // One document per file, each key once: anything else is a mistake that
    // would otherwise be dropped without a word.
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    std::string doc = text.str();
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(doc.data(), doc.data() + doc.size(), &root, &errors)) return true;
    why = first_error(errors);
    return false;
}

// Each regular file of the walk: every "*.json" file that is not empty goes
// into the table of its kind.
WalkNext on_config_file(const char* path, size_t nameAt, uint64_t size) {
    const char* name = path + nameAt;
    const char* dot = strrchr(name, '.');
    if (!dot || strcmp(dot + 1, "json") != 0) return WalkNext::Continue;
    if (size == 0) return WalkNext::Continue;
    Json::Value root;
    std::string why;
    if (!parse_file(path, root, why)) {
        printf("reading config file \"%s\" failed: %s\n", path, why.c_str());
        return WalkNext::Stop;
    }
    std::string below(path);
    // The kind tests look at the part below the root, from its leading "/".
    size_t skip = g_root == "/" ? 0 : g_root.size();
    below = below.size() > skip ? below.substr(skip) : std::string();
    if (Json::Value* table = table_for(below)) {
        if (table->isNull()) *table = Json::Value(Json::arrayValue);
        table->append(std::move(root));
    }
    return WalkNext::Continue;
}

}  // namespace

ConfigTables& release_config_tables() { return g_tables; }

const std::string& release_config_root() { return g_root; }

void release_set_config_root(const std::string& root) { g_root = root; }

int release_free_config() {
    g_tables = ConfigTables();
    return 0;
}

int release_load_config_dir(const std::string& path) {
    release_free_config();
    std::string root;
    bool ok = full_path_lexical(path, root);
    g_root = ok ? root : std::string();
    if (ok) ok = dir_walk_regular_files(g_root, on_config_file);
    if (!ok) {
        printf("reading config files from directory \"%s\" failed\n", path.c_str());
        return -1;
    }
    return 0;
}

namespace {

// A size text read as the parser reads it, with what the 64-bit result lost.
struct ParsedSize {
    uint64_t value = 0;
    bool negated = false;      // "-" before a number other than the auto marker
    bool shifted_out = false;  // the unit shifted set bits out of 64 bits
};

ParsedSize parse_size(const std::string& text) {
    ParsedSize out;
    size_t n = text.size();
    int shift = 0;
    bool suffix = false;
    if (n >= 3) {
        std::string tail = text.substr(n - 3);
        for (auto& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (tail == "kib") shift = 10, suffix = true;
        else if (tail == "mib") shift = 20, suffix = true;
        else if (tail == "gib") shift = 30, suffix = true;
    }
    std::string number = suffix ? text.substr(0, n - 3) : text;
    if (number.size() > 23) return out;
    if (number.find('\0') != std::string::npos) return out;
    if (number == "-1") {
        out.value = kReleaseSizeAuto;
        return out;
    }
    int base = (number.size() >= 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X')) ? 16 : 10;
    const char* p = number.c_str();
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2])))
        p += 2;
    uint64_t value = 0;
    bool digits = false;
    for (;; ++p) {
        int d;
        unsigned char c = static_cast<unsigned char>(*p);
        if (isdigit(c)) d = c - '0';
        else if (base == 16 && isxdigit(c)) d = tolower(c) - 'a' + 10;
        else break;
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return out;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        digits = true;
    }
    if (!digits || *p != '\0') return out;
    out.negated = negative && value != 0;
    if (negative) value = uint64_t(0) - value;
    out.shifted_out = shift > 0 && (value >> (64 - shift)) != 0;
    out.value = value << shift;
    return out;
}

}  // namespace

uint64_t release_parse_size(const std::string& text) { return parse_size(text).value; }

std::string release_size_wrap(const std::string& text) {
    ParsedSize parsed = parse_size(text);
    if (parsed.negated) return "a size cannot be negative (only \"-1\" means auto)";
    if (parsed.shifted_out) return "its unit takes it past 2^64 bytes";
    return "";
}

uint64_t release_parse_size(const Json::Value& value) {
    if (value.isNull()) return 0;
    if (value.isString()) return release_parse_size(value.asString());
    if (value.isInt64() && value.asInt64() < 0) return static_cast<uint64_t>(value.asInt64());
    if (value.isUInt64()) return value.asUInt64();
    if (value.isNumeric() || value.isBool()) return release_parse_size(value.asString());
    return 0;
}

bool release_config_name_safe(const std::string& name) {
    if (!name.empty() && name[0] == '/') return false;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        if (name.compare(i, j - i, "..") == 0 && j - i == 2) return false;
        i = j + 1;
    }
    return true;
}

std::string release_printable_name(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
    }
    return out;
}

bool release_file_name_ok(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

void release_config_path_refused(const std::string& name, const std::string& dir) {
    printf("error: config path \"%s\" refused: a name below \"%s/\" must be relative and hold no \"..\".\n",
           name.c_str(), dir.c_str());
}

bool release_config_join(const std::string& dir, const std::string& name, std::string& out) {
    if (!release_config_name_safe(name)) {
        release_config_path_refused(name, dir);
        return false;
    }
    out = g_root + "/" + dir + "/" + name;
    return true;
}

bool release_is_list(const Json::Value& value, const char* what) {
    if (value.isArray()) return true;
    if (value.isNull()) return false;
    throw Json::LogicError(std::string("\"") + what + "\" is not an array");
}
