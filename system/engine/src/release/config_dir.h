// The configuration directory: five process-wide tables of parsed JSON files,
// the configuration root, and the size texts used throughout the files.
// Touched by one release or product-list job at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

struct ConfigTables {
    Json::Value flash;      // "/flash/"
    Json::Value partition;  // "/partition/"
    Json::Value product;    // "/product/"
    Json::Value templ;      // "/template/"
    Json::Value security;   // "/security/"
    // The path of the file of each entry of each table, by the table's
    // address and the entry's index, for lines that say where to change it.
    std::map<const Json::Value*, std::vector<std::string>> files;
};

ConfigTables& release_config_tables();

// The path of the file that `entry`, an element of one of the tables, was
// read from; empty for anything else.
std::string release_config_file(const Json::Value& entry);

// Absolute path of the configuration directory of the last load.
const std::string& release_config_root();
void release_set_config_root(const std::string& root);

// Clears the tables, fixes the root and reads every "*.json" file below it;
// 0 when every file was read, -1 otherwise (message printed).
int release_load_config_dir(const std::string& path);
int release_free_config();

constexpr uint64_t kReleaseSizeAuto = ~uint64_t(0);

// The one reader of the configuration's numbers. A size is a JSON integer or
// a text read whole: a number (text_parse_number's: decimal digits, or
// hexadecimal ones after "0x") with a unit "KiB", "MiB" or "GiB" (any case)
// right after it or none; "-1", with or without a unit, is the auto marker
// (all ones). Null is no size (0). "" with `out` set, or why the value is
// refused, to follow "is" or "wraps:" in a line naming where it stands.
std::string release_read_size(const Json::Value& value, uint64_t& out);
// A number text (identifiers, the erased value): a JSON integer or a text
// that text_parse_number reads, at most `limit`, no unit.
std::string release_read_number(const Json::Value& value, uint64_t limit, uint64_t& out);

// Why a flash's geometry size (read) cannot be what the flash information
// keeps, "" when it can: at most 32 bits. An eraseblock ("pebSize") is also
// a power of two, or 0 for none: partitions are rounded to it by masking.
std::string release_geometry_why(uint64_t size);
std::string release_eraseblock_why(uint64_t size);

// A configured value as a line shows it: a text in quotes as written, any
// other value as its JSON.
std::string release_value_text(const Json::Value& value);
// A name as a line shows it, in quotes as written.
std::string release_quoted(const std::string& text);

// A size the resolution has read already (the checks of config_check.h): its
// value, 0 for one that does not read (none reaches here).
uint64_t release_parse_size(const Json::Value& value);
uint64_t release_parse_size(const std::string& text);

// Names read from configuration files are joined below the root only: true
// for a relative name without a ".." component.
bool release_config_name_safe(const std::string& name);

// True for a name the host can give a file of its own (a partition's, which
// an upload of "all" writes as upload/<name>.<format>): one the upload takes
// (upload_name_ok: not empty, "." or "..", without "/", "\" or NUL) and
// without a control byte.
bool release_file_name_ok(const std::string& name);

// A name as a log line shows it: control bytes (a NUL among them) escaped
// as \u00XX.
std::string release_printable_name(const std::string& name);

// Prints the line that refuses `name`, to be found below root + "/" + dir.
void release_config_path_refused(const std::string& name, const std::string& dir);

// root + "/" + dir + "/" + name, for a name that passes
// release_config_name_safe; otherwise prints the refusal and returns false.
bool release_config_join(const std::string& dir, const std::string& name, std::string& out);

// Lists read from the configuration: true for an array, false for a missing
// (null) one; any other value throws Json::LogicError naming `what`, which
// fails the job like any other value of the wrong type.
bool release_is_list(const Json::Value& value, const char* what);
