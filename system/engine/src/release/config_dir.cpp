/*
 * Loads every non-empty "*.json" file below a configuration root into five process-wide tables,
 * choosing the table by which of "/flash/", "/partition/", "/product/", "/template/" or
 * "/security/" the path below the root holds. It records each entry's file path so later lines can
 * say where to change it. The walk hands each regular file to a callback that parses it strictly
 * and stops at the first file that cannot be read. The rest reads the sizes and numbers the files
 * give, each refusal a phrase that follows "is" or "wraps:", and guards names joined below the
 * root. release_load_config_dir clears the tables before reading, and release_config_file matches
 * entries by address, so it finds only entries held in the current tables.
 */
#include "release/config_dir.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/never_destroyed.h"
#include "base/text.h"
#include "flash/package/command_check.h"
#include "platform/dir_walk.h"
#include "platform/full_path.h"

namespace {

// Shared by every function below: each load replaces both.
ConfigTables& g_tables = never_destroyed<ConfigTables>();
std::string& g_root = never_destroyed<std::string>();

// The first test that matches wins, in this order: "/product/flash/a.json" lands in the flash
// table. A path holding none of the five is skipped. The test sees only the part below the root,
// so a root whose own path holds "/flash/" does not pull every file into one table.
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
        // errno is the one the failed open left.
        why = strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    Json::CharReaderBuilder builder;
    // Comments are allowed in the files, so a commented file parses like a plain one.
    builder["collectComments"] = true;
    builder["allowComments"] = true;
    // One document per file, each key once: anything else is a mistake that
    // would otherwise be dropped without a word.
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    std::string doc = text.str();
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // On success `root` holds the document and `why` is left untouched.
    if (reader->parse(doc.data(), doc.data() + doc.size(), &root, &errors)) return true;
    why = first_error(errors);
    return false;
}

// Each regular file of the walk: every "*.json" file that is not empty goes
// into the table of its kind.
WalkNext on_config_file(const char* path, size_t nameAt, uint64_t size) {
    const char* name = path + nameAt;
    const char* dot = strrchr(name, '.');
    // The extension is compared case-sensitively: "a.JSON" and a name without a dot are skipped.
    if (!dot || strcmp(dot + 1, "json") != 0) return WalkNext::Continue;
    // An empty file is skipped without being parsed, so it is neither an entry nor an error.
    if (size == 0) return WalkNext::Continue;
    Json::Value root;
    std::string why;
    if (!parse_file(path, root, why)) {
        printf("reading config file \"%s\" failed: %s\n", path, why.c_str());
        // Stop ends the walk at the first unreadable file, after its own line. Files read before
        // it stay in the tables.
        return WalkNext::Stop;
    }
    std::string below(path);
    // The kind tests look at the part below the root, from its leading "/".
    size_t skip = g_root == "/" ? 0 : g_root.size();
    below = below.size() > skip ? below.substr(skip) : std::string();
    if (Json::Value* table = table_for(below)) {
        // A table stays null until its first file, so a kind without files reads as null, not as
        // an empty array.
        if (table->isNull()) *table = Json::Value(Json::arrayValue);
        table->append(std::move(root));
        // The path is appended together with its entry, so index i of the path list and index i of
        // the table always name the same file.
        g_tables.files[table].push_back(path);
    }
    return WalkNext::Continue;
}

}  // namespace

ConfigTables& release_config_tables() { return g_tables; }

// Matches by address, so only an element of a table itself is found; a copy of one gives "". The
// index runs below both sizes.
std::string release_config_file(const Json::Value& entry) {
    for (const auto& [table, paths] : g_tables.files)
        for (Json::ArrayIndex i = 0; i < table->size() && i < paths.size(); ++i)
            if (&(*table)[i] == &entry) return paths[i];
    return "";
}

const std::string& release_config_root() { return g_root; }

// Only the root changes; the tables stay as loaded.
void release_set_config_root(const std::string& root) { g_root = root; }

int release_free_config() {
    // Leaves the root as it is and always returns 0.
    g_tables = ConfigTables();
    return 0;
}

int release_load_config_dir(const std::string& path) {
    // Clears the tables before reading, so no entry of an earlier load survives, even when this
    // one fails.
    release_free_config();
    std::string root;
    bool ok = full_path_lexical(path, root);
    // A path that full_path_lexical cannot resolve leaves the root empty and walks nothing.
    g_root = ok ? root : std::string();
    if (ok) ok = dir_walk_regular_files(g_root, on_config_file);
    if (!ok) {
        printf("reading config files from directory \"%s\" failed\n", path.c_str());
        return -1;
    }
    return 0;
}

namespace {

constexpr const char* kSizeForm =
    "is not a size: write a whole number of bytes, decimal or hexadecimal after \"0x\", with \"KiB\", \"MiB\" or "
    "\"GiB\" right after it or no unit (e.g. \"1MiB\", \"0x100000\"), or \"-1\" for auto";
constexpr const char* kNegative = "wraps: a size cannot be negative (only \"-1\" means auto)";

// Decimal digits, or hexadecimal ones after "0x": a number that fails to
// read only because it is too large.
bool number_syntax(const std::string& text) {
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t at = hex ? 2 : 0;
    if (at == text.size()) return false;
    for (; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (!(hex ? isxdigit(c) : isdigit(c))) return false;
    }
    return true;
}

// "1MiB" gives shift 20 and number "1", so `out` is 1 << 20 = 1048576. The unit is matched in any
// case, and "-1KiB" is still auto.
std::string read_size_text(const std::string& text, uint64_t& out) {
    const size_t n = text.size();
    int shift = 0;
    if (n >= 3) {
        std::string tail = text.substr(n - 3);
        for (auto& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (tail == "kib") shift = 10;
        else if (tail == "mib") shift = 20;
        else if (tail == "gib") shift = 30;
    }
    const std::string number = shift ? text.substr(0, n - 3) : text;
    if (number == "-1") {
        out = kReleaseSizeAuto;
        return "";
    }
    uint64_t value = 0;
    // "-5" reads as 5 once its sign is dropped, so it is refused as negative; "-x" is refused as
    // no size at all.
    if (!number.empty() && number[0] == '-')
        return text_parse_number(number.substr(1), UINT64_MAX, value) ? kNegative : kSizeForm;
    if (!text_parse_number(number, UINT64_MAX, value))
        return number_syntax(number) ? "wraps: it does not fit in 64 bits" : kSizeForm;
    // The bits the shift would push out must be zero: with "GiB" the number must be below 2^34, so
    // "17179869184GiB" is refused.
    if (shift > 0 && (value >> (64 - shift)) != 0) return "wraps: its unit takes it past 2^64 bytes";
    out = value << shift;
    return "";
}

}  // namespace

std::string release_read_size(const Json::Value& value, uint64_t& out) {
    out = 0;
    // Null is no size: 0 with no refusal.
    if (value.isNull()) return "";
    if (value.isString()) return read_size_text(value.asString(), out);
    // A JSON number is whole only as an integer: 262144.0 is a real, whose
    // text the size reader never took.
    if (value.type() == Json::intValue) {
        if (value.asInt64() == -1) {
            out = kReleaseSizeAuto;
            return "";
        }
        if (value.asInt64() < 0) return kNegative;
        out = static_cast<uint64_t>(value.asInt64());
        return "";
    }
    // An unsigned JSON integer is taken as it stands; booleans, reals, arrays and objects fall
    // through to the refusal.
    if (value.type() == Json::uintValue) {
        out = value.asUInt64();
        return "";
    }
    return kSizeForm;
}

std::string release_read_number(const Json::Value& value, uint64_t limit, uint64_t& out) {
    // The refusal names the limit in hexadecimal: with a limit of 255 it reads "is not a number of
    // at most 0xFF ...".
    char form[160];
    snprintf(form, sizeof form, "is not a number of at most 0x%llX (decimal, or hexadecimal after \"0x\")",
             static_cast<unsigned long long>(limit));
    out = 0;
    if (value.type() == Json::intValue || value.type() == Json::uintValue) {
        // A negative integer is refused before asUInt64 could be asked to convert it.
        if (value.type() == Json::intValue && value.asInt64() < 0) return form;
        const uint64_t v = value.asUInt64();
        if (v > limit) return form;
        out = v;
        return "";
    }
    if (value.isString() && text_parse_number(value.asString(), limit, out)) return "";
    return form;
}

std::string release_geometry_why(uint64_t size) {
    return size > 0xFFFFFFFFu ? "wraps: it does not fit in the 32 bits the flash information keeps" : "";
}

std::string release_eraseblock_why(uint64_t size) {
    if (size > 0xFFFFFFFFu) return release_geometry_why(size);
    // size & (size - 1) is zero only for a power of two or for 0: 0x30000 is refused, 0x20000
    // passes.
    if (size & (size - 1))
        return "is not a power of two: an eraseblock is a power of two bytes (e.g. \"64KiB\", \"128KiB\", "
               "\"256KiB\")";
    return "";
}

std::string release_quoted(const std::string& text) { return "\"" + text + "\""; }

std::string release_value_text(const Json::Value& value) {
    if (value.isString()) return release_quoted(value.asString());
    Json::StreamWriterBuilder builder;
    // No indentation keeps the JSON on one line: 12 shows as 12, true as true.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// An unreadable value gives 0, the same as null or a size written as 0.
uint64_t release_parse_size(const Json::Value& value) {
    uint64_t out = 0;
    return release_read_size(value, out).empty() ? out : 0;
}

uint64_t release_parse_size(const std::string& text) { return release_parse_size(Json::Value(text)); }

// "/abs" is refused; "a/../b" is refused for its ".." component, while "a/..b" and "" pass.
bool release_config_name_safe(const std::string& name) {
    if (!name.empty() && name[0] == '/') return false;
    size_t i = 0;
    // The bound includes the size, so a last component after a trailing "/" is also tested.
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
    // The upload's own rule, and no control byte besides.
    if (!upload_name_ok(name)) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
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
    // Joined under the root as it stands now: root "/cfg", dir "flash", name "a.json" give
    // "/cfg/flash/a.json".
    out = g_root + "/" + dir + "/" + name;
    return true;
}

bool release_is_list(const Json::Value& value, const char* what) {
    if (value.isArray()) return true;
    if (value.isNull()) return false;
    // The throw goes to the job's caller, which handles it like any other value of the wrong type.
    throw Json::LogicError(std::string("\"") + what + "\" is not an array");
}
