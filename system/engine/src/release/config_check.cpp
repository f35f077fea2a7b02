// The checks of the configuration files a release reads: members, numbers and names as written.
#include "release/config_check.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "base/download_words.h"
#include "release/config_dir.h"

namespace {

// The member names each kind of configuration object may hold; each list ends with nullptr, which
// every walk over a list uses to find its end.
const char* const kProductMembers[] = {"flashes",    "fota",     "hashAlg",  "keyAlg",  "layout",          "name",
                                       "secureBoot", "template", "variants", "version", "version-bootrom", nullptr};
const char* const kVariantMembers[] = {"flashes", "fota",       "images",  "layout",          "name",
                                       "partitions", "secureBoot", "version", "version-bootrom", nullptr};
const char* const kFlashEntryMembers[] = {"flash", "name", nullptr};
const char* const kVariantImageMembers[] = {"image", "name", "path", "use", nullptr};
const char* const kFlashMembers[] = {"blockSize", "devices", "erasedValue", "flashSize",  "minIoSize",
                                     "name",      "pageSize", "pebSize",    "sectorSize", "type",      nullptr};
const char* const kDeviceMembers[] = {"deviceId", "name", "vendorId", nullptr};
const char* const kTemplateMembers[] = {"commands", "flashes", "fota",   "images",
                                        "name",     "partitions", "security", "values", nullptr};
// Members of a template command; release_check_members refuses any other.
const char* const kCommandMembers[] = {"command", "group", "name", "partition", "productionOnly", "type", nullptr};
// Key sets and their keys: an unknown member is refused outright.
const char* const kKeySetMembers[] = {"keyAlg", "keys", "rootPkHash", nullptr};
const char* const kKeyMembers[] = {"option", "param", nullptr};
// Objects whose other members are carried along unread: only a misspelling
// of one of these is refused.
const char* const kNodeMembers[] = {"format", "name", "partitions", "size", "vstart", nullptr};
// Members of a template image, checked only for near misses by check_near_members.
const char* const kImageMembers[] = {"fip",  "format", "image", "io",  "lzma",
                                     "name", "path",   "rd",    "ubi", "use", nullptr};
// Formats with a meaning of their own, which a format in other letters
// would silently lose.
const char* const kMeantFormats[] = {"ext4", "flash", "group", "part", "raw", "ubi", nullptr};

// Each byte goes through unsigned char because tolower of a negative char value is undefined.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// One letter added, dropped, changed, or two neighbours swapped.
bool one_edit_apart(const std::string& a, const std::string& b) {
    // Equal strings are not a misspelling of each other.
    if (a == b) return false;
    // `l` is the longer string (or `a` when the lengths are equal), `s` the other.
    const std::string& l = a.size() >= b.size() ? a : b;
    const std::string& s = a.size() >= b.size() ? b : a;
    // Lengths that differ by two or more need at least two edits.
    if (l.size() - s.size() > 1) return false;
    size_t i = 0;
    while (i < s.size() && l[i] == s[i]) ++i;
    // Lengths differ by one: skip l's extra letter at the first difference and the rests must
    // match, e.g. "flashes" and "flashs" differ at 5, and "s" from 6 matches "s" from 5.
    if (l.size() != s.size()) return l.compare(i + 1, std::string::npos, s, i, std::string::npos) == 0;
    // Same length: one letter changed at the first difference.
    if (l.compare(i + 1, std::string::npos, s, i + 1, std::string::npos) == 0) return true;
    // Or two neighbours swapped: e.g. "naem" and "name" differ at 2, with 'e','m' crossed and
    // nothing after them.
    return i + 1 < l.size() && l[i] == s[i + 1] && l[i + 1] == s[i] &&
           l.compare(i + 2, std::string::npos, s, i + 2, std::string::npos) == 0;
}

// The known member that `member` misspells: the same in other letters, or
// (for members of four letters or more) one edit away. Null when none.
const char* misspelt(const std::string& member, const char* const* known) {
    // A match in other letters counts for a known name of any length; one edit counts only for
    // names of four letters or more, so "io" and "id" are not taken for each other, while "nam" is
    // taken for "name".
    for (const char* const* k = known; *k; ++k)
        if (lower(member) == lower(*k) || (strlen(*k) >= 4 && one_edit_apart(member, *k))) return *k;
    return nullptr;
}

// Exact and case-sensitive.
bool is_one_of(const std::string& member, const char* const* known) {
    for (const char* const* k = known; *k; ++k)
        if (member == *k) return true;
    return false;
}

// The names in byte order, each quoted, between commas.
std::string quoted_list(const std::set<std::string>& names) {
    std::string all;
    // A std::set walks in byte order and holds each name once; each name goes through
    // release_quoted, with ", " between them.
    for (const std::string& name : names) all += (all.empty() ? "" : ", ") + release_quoted(name);
    return all;
}

std::string member_list(const char* const* known) {
    std::set<std::string> sorted;
    // Sorted only for the message; the list itself keeps its own order.
    for (const char* const* k = known; *k; ++k) sorted.insert(*k);
    return quoted_list(sorted);
}

// A member that is not one of `known` but misspells one is refused; any
// other is carried along.
bool check_near_members(const Json::Value& object, const ConfigPlace& place, const char* const* known,
                        const char* kind) {
    // Only the first near miss is reported; members far from every known name pass.
    for (const std::string& member : object.getMemberNames()) {
        // A known member itself is never a misspelling, since misspelt would match it in other
        // letters.
        const char* meant = is_one_of(member, known) ? nullptr : misspelt(member, known);
        if (!meant) continue;
        printf("error: member \"%s\" of %s is \"%s\" misspelt: %s's members are %s (a member of another name is "
               "carried along unread).\n",
               member.c_str(), place.line().c_str(), meant, kind, member_list(known).c_str());
        return false;
    }
    return true;
}

// A member's text, empty for anything that is not a scalar.
std::string text_of(const Json::Value& object, const char* key) {
    // Arrays, objects and null give empty text, so an entry without a scalar name is named by an
    // empty quoted text.
    const Json::Value& v = object[key];
    return v.isString() || v.isNumeric() || v.isBool() ? v.asString() : std::string();
}

// Always returns false, so callers can write `why.empty() || refuse_number(...)`.
bool refuse_number(const char* member, const Json::Value& value, const ConfigPlace& place, const std::string& why) {
    printf("error: \"%s\" %s of %s %s.\n", member, release_value_text(value).c_str(), place.line().c_str(),
           why.c_str());
    return false;
}

// A size member: read whole, and `extra` (may be null) says what else the
// read value must be.
bool check_size(const Json::Value& object, const char* member, const ConfigPlace& place,
                std::string (*extra)(uint64_t)) {
    const Json::Value& value = object[member];
    // An absent member passes; presence is not required here.
    if (value.isNull()) return true;
    uint64_t size = 0;
    std::string why = release_read_size(value, size);
    // The extra rule is asked only when the value reads as a size.
    if (why.empty() && extra) why = extra(size);
    return why.empty() || refuse_number(member, value, place, why);
}

bool check_number(const Json::Value& object, const char* member, uint64_t limit, const ConfigPlace& place) {
    const Json::Value& value = object[member];
    if (value.isNull()) return true;
    uint64_t number = 0;
    // An empty `why` from release_read_number means the value read within `limit`.
    const std::string why = release_read_number(value, limit, number);
    return why.empty() || refuse_number(member, value, place, why);
}

// Calls `check` with each object of the list `object[member]` and its place,
// named by `name_of`; false at the first that fails.
template <typename Name, typename Check>
bool each_object(const Json::Value& object, const char* member, Name name_of, Check check) {
    const Json::Value& list = object[member];
    // A list that is not an array passes, and elements that are not objects are skipped unchecked.
    if (!list.isArray()) return true;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        if (list[i].isObject() && !check(list[i], name_of(list[i], i))) return false;
    return true;
}

// Names an object of a list by a member of it, e.g. `image "boot"`.
auto by_member(const char* kind, const char* key) {
    // The index is unused; it takes it so it has the same shape as describe_command.
    return [kind, key](const Json::Value& e, Json::ArrayIndex) {
        return std::string(kind) + " " + release_quoted(text_of(e, key));
    };
}

// Every object of the list `object[member]`, named by its `key`, holds only
// `known` members.
bool each_with_members(const Json::Value& object, const char* member, const char* name, const char* key,
                       const ConfigPlace& place, const char* const* known, const char* kind) {
    // The first entry with an unknown member stops the walk.
    return each_object(object, member, by_member(name, key), [&](const Json::Value& e, const std::string& what) {
        return release_check_members(e, place.inner(what), known, kind);
    });
}

bool check_flash_entries(const Json::Value& owner, const ConfigPlace& place) {
    return each_with_members(owner, "flashes", "\"flashes\" entry", "name", place, kFlashEntryMembers,
                             "a \"flashes\" entry");
}

// Checked in order: the variant's own members, its "flashes" entries, its images, then its
// partitions; the first failure stops.
bool check_variant(const Json::Value& variant, const ConfigPlace& place) {
    if (!release_check_members(variant, place, kVariantMembers, "a variant")) return false;
    if (!check_flash_entries(variant, place)) return false;
    if (!each_with_members(variant, "images", "image", "name", place, kVariantImageMembers, "a variant's image"))
        return false;
    return each_object(variant, "partitions", by_member("partition", "name"),
                       [&](const Json::Value& e, const std::string& what) {
                           // Each partition object of the variant goes through release_check_node.
                           return release_check_node(e, place.inner(what));
                       });
}

// Walks "partitions" recursively: a node is checked, then its own "partitions", to any depth.
bool check_nodes(const Json::Value& node, const ConfigPlace& place) {
    return each_object(
        node, "partitions", by_member("partition", "name"),
        [&](const Json::Value& e, const std::string& what) {
            return release_check_node(e, place.inner(what)) && check_nodes(e, place);
        });
}

// What a command's "name" is, by its word: a value's key or an image id.
bool check_command_type(const Json::Value& command, const ConfigPlace& place) {
    const std::string word = text_of(command, "command");
    const DownloadWord* row = download_word_named(word);
    // Unknown or unreleased words pass here, since the generation refuses them.
    if (!row || !row->released) return true;  // the generation refuses the word itself
    // Value words want "value", image-entry words want "image", and any other word has no wanted
    // type and passes.
    const char* wanted = row->value ? "value" : row->image == WordImage::Entry ? "image" : nullptr;
    // Passes only when "type" is a string equal to the wanted text, so an absent "type" is refused
    // for value and image words.
    if (!wanted || (command["type"].isString() && command["type"].asString() == wanted)) return true;
    printf("error: \"type\" %s of %s is not what its \"name\" is: a \"%s\" command's \"type\" is \"%s\", its "
           "\"name\" %s.\n",
           release_value_text(command["type"]).c_str(), place.line().c_str(), word.c_str(), wanted,
           row->value ? "a member of the template's \"values\"" : "the id of an image of the template's \"images\"");
    return false;
}

// A group is a whole decimal number: the erase options move groups up by
// one, and a start request leaves groups out by their numbers.
bool check_group(const Json::Value& command, const ConfigPlace& place) {
    const Json::Value& group = command["group"];
    if (group.isNull()) return true;
    // The largest group allowed, for integers and decimal strings alike.
    constexpr uint64_t kMost = 0x7ffffffe;
    bool whole = false;
    // An integer passes unless negative or above kMost: e.g. 2 passes, -1 is refused.
    if (group.type() == Json::intValue || group.type() == Json::uintValue) {
        whole = !(group.type() == Json::intValue && group.asInt64() < 0) && group.asUInt64() <= kMost;
    } else if (group.isString()) {
        const std::string text = group.asString();
        uint64_t value = 0;
        whole = text.find_first_not_of("0123456789") == std::string::npos &&
                release_read_number(group, kMost, value).empty();
    }
    if (whole) return true;
    printf("error: \"group\" %s of %s is not a group: a group is a whole number, in decimal (e.g. \"2\").\n",
           release_value_text(group).c_str(), place.line().c_str());
    return false;
}

std::string describe_command(const Json::Value& command, Json::ArrayIndex index) {
    // The index is shown counting from 1, e.g. the third command of word "flash" and name "boot"
    // gives command 3 with both quoted.
    std::string out = "command " + std::to_string(index + 1) + " (" + release_quoted(text_of(command, "command"));
    // "name" is preferred; "partition" is used only when there is no name.
    if (!command["name"].isNull()) out += " of " + release_quoted(text_of(command, "name"));
    else if (!command["partition"].isNull()) out += " of " + release_quoted(text_of(command, "partition"));
    return out + ")";
}

bool check_flash(const Json::Value& flash, const ConfigPlace& place) {
    // Checked in order: the flash config's members, each device, "erasedValue", the four geometry
    // sizes, then "pebSize" and "flashSize".
    if (!release_check_members(flash, place, kFlashMembers, "a flash config")) return false;
    if (!each_object(
            flash, "devices", by_member("device", "name"),
            [&](const Json::Value& d, const std::string& what) {
                const ConfigPlace device = place.inner(what);
                // Vendor and device ids may be at most 0xFFFF.
                return release_check_members(d, device, kDeviceMembers, "a device") &&
                       check_number(d, "vendorId", 0xFFFF, device) && check_number(d, "deviceId", 0xFFFF, device);
            }))
        return false;
    if (!check_number(flash, "erasedValue", 0xFFFFFFFFu, place)) return false;
    // Each geometry size must also pass release_geometry_why; "pebSize" has its own rule, and
    // "flashSize" only has to read as a size.
    for (const char* size : {"minIoSize", "pageSize", "sectorSize", "blockSize"})
        if (!check_size(flash, size, place, release_geometry_why)) return false;
    return check_size(flash, "pebSize", place, release_eraseblock_why) &&
           check_size(flash, "flashSize", place, nullptr);
}

}  // namespace

// Without a file the place is only its description; otherwise the quoted file follows " in ".
std::string ConfigPlace::line() const { return file.empty() ? what : what + " in " + release_quoted(file); }

// The inner name goes in front and the file is kept, e.g. image "boot" of variant "a" gives `image
// "boot" of variant "a"`.
ConfigPlace ConfigPlace::inner(const std::string& inner_what) const { return {inner_what + " of " + what, file}; }

ConfigPlace release_place_of(const Json::Value& entry, const std::string& what) {
    // The file is whatever release_config_file records for the entry.
    return {what, release_config_file(entry)};
}

bool release_find_once(const Json::Value& table, const char* key, const std::string& wanted, const char* kind,
                       const Json::Value*& found) {
    // `found` ends up pointing at the only match, or null when there is none or more than one.
    found = nullptr;
    if (!table.isArray()) return true;
    for (const Json::Value& entry : table) {
        // Entries are matched on the key's text as asString gives it.
        if (entry[key].asString() != wanted) continue;
        if (!found) {
            found = &entry;
            continue;
        }
        // Named in byte order, as the directory's listing order is not fixed.
        std::string a = release_config_file(*found), b = release_config_file(entry);
        // The two files are put in byte order, so the message does not depend on the directory's
        // order.
        if (b < a) std::swap(a, b);
        printf("error: %s \"%s\" is defined twice, in \"%s\" and in \"%s\": a release would take one of them by the "
               "order the directory lists its files; keep one (move a copy kept as a backup out of the configuration "
               "directory).\n",
               kind, wanted.c_str(), a.c_str(), b.c_str());
        // On a duplicate, `found` is cleared, so the caller cannot use either definition.
        found = nullptr;
        return false;
    }
    return true;
}

bool release_check_members(const Json::Value& object, const ConfigPlace& place, const char* const* known,
                           const char* kind) {
    // Anything that is not an object passes, and members are matched exactly, in their own
    // letters.
    if (!object.isObject()) return true;
    for (const std::string& member : object.getMemberNames()) {
        if (is_one_of(member, known)) continue;
        printf("error: unknown member \"%s\" of %s: %s's members are %s.\n", member.c_str(), place.line().c_str(),
               kind, member_list(known).c_str());
        return false;
    }
    return true;
}

// A product's members, its "flashes" entries, then each variant, whose name must be unique within
// the product.
bool release_check_product(const Json::Value& product) {
    const ConfigPlace place = release_place_of(product, "product " + release_quoted(text_of(product, "name")));
    if (!release_check_members(product, place, kProductMembers, "a product")) return false;
    if (!check_flash_entries(product, place)) return false;
    std::set<std::string> names;
    return each_object(
        product, "variants", by_member("variant", "name"),
        [&](const Json::Value& v, const std::string& what) {
            const ConfigPlace variant = place.inner(what);
            // Two variants without a name both read as empty text, and clash with each other.
            if (!names.insert(text_of(v, "name")).second) {
                printf("error: %s is defined twice: keep one.\n", variant.line().c_str());
                return false;
            }
            return check_variant(v, variant);
        });
}

bool release_check_flash(const Json::Value& flash) {
    return check_flash(flash, release_place_of(flash, "flash config " + release_quoted(text_of(flash, "name"))));
}

bool release_check_layout(const Json::Value& layout) {
    return check_nodes(layout, release_place_of(layout, "layout " + release_quoted(text_of(layout, "name"))));
}

bool release_check_template(const Json::Value& templ) {
    const ConfigPlace place = release_place_of(templ, "template " + release_quoted(text_of(templ, "name")));
    if (!release_check_members(templ, place, kTemplateMembers, "a template")) return false;
    // A template may bring flashes and a layout of its own.
    if (!each_object(templ, "flashes", by_member("\"flashes\" entry", "name"),
                     [&](const Json::Value& f, const std::string& what) {
                         const Json::Value& flash = f["flash"];
                         const std::string name =
                             "flash config " + release_quoted(text_of(flash, "name")) + " of " + what;
                         // A "flashes" entry whose "flash" is not an object is passed without a
                         // check here.
                         return !flash.isObject() || check_flash(flash, place.inner(name));
                     }))
        return false;
    // The template's own layout is checked only when "partitions" is an object, and is named
    // "layout" within the template.
    if (templ["partitions"].isObject() && !check_nodes(templ["partitions"], place.inner("layout")))
        return false;
    if (!each_object(
            templ, "images", by_member("image", "name"),
            [&](const Json::Value& e, const std::string& what) {
                // Template images are checked only for near misses, so any other member is carried
                // along.
                return check_near_members(e, place.inner(what), kImageMembers, "a template image");
            }))
        return false;
    // Each command is named by describe_command with its index, then checked for members, type and
    // group, in that order.
    return each_object(templ, "commands", describe_command, [&](const Json::Value& c, const std::string& what) {
        const ConfigPlace command = place.inner(what);
        return release_check_members(c, command, kCommandMembers, "a command") && check_command_type(c, command) &&
               check_group(c, command);
    });
}

bool release_check_key_set(const Json::Value& set) {
    const ConfigPlace place = release_place_of(set, "key set of \"keyAlg\" " + release_quoted(text_of(set, "keyAlg")));
    if (!release_check_members(set, place, kKeySetMembers, "a key set")) return false;
    // Each key must hold only "option" and "param", and is named by its "option".
    return each_with_members(set, "keys", "key", "option", place, kKeyMembers, "a key");
}

bool release_check_node(const Json::Value& node, const ConfigPlace& place) {
    // Near-miss members are checked first, then the format's letters, then "size" and "vstart".
    if (!check_near_members(node, place, kNodeMembers, "a partition")) return false;
    const Json::Value& format = node["format"];
    if (format.isString())
        for (const char* const* f = kMeantFormats; *f; ++f)
            if (format.asString() != *f && lower(format.asString()) == *f) {
                printf("error: \"format\" \"%s\" of %s is \"%s\" in other letters: a format is read as written; "
                       "write \"%s\".\n",
                       format.asString().c_str(), place.line().c_str(), *f, *f);
                return false;
            }
    // "size" and "vstart" need only read as sizes when present.
    return check_size(node, "size", place, nullptr) && check_size(node, "vstart", place, nullptr);
}

bool release_check_value_names(const Json::Value& templ, const Json::Value& values) {
    const ConfigPlace place = release_place_of(templ, "template " + release_quoted(text_of(templ, "name")));
    const Json::Value& commands = templ["commands"];
    // A template without a command array has no value names to check.
    if (!commands.isArray()) return true;
    for (Json::ArrayIndex i = 0; i < commands.size(); ++i) {
        const Json::Value& c = commands[i];
        const DownloadWord* row = c.isObject() ? download_word_named(text_of(c, "command")) : nullptr;
        // Only words whose row carries a value are checked; other words pass.
        if (!row || !row->value) continue;
        // "weight" is the total the generation sets.
        const std::string name = text_of(c, "name");
        // "weight" always passes; any other name must be a member of the template's values.
        if (name == "weight" || (values.isObject() && values.isMember(name))) continue;
        // The message lists "weight" and every member of the values, in byte order.
        std::set<std::string> known{"weight"};
        if (values.isObject())
            for (const std::string& v : values.getMemberNames()) known.insert(v);
        printf("error: \"name\" %s of %s names no value: a \"%s\" command carries a member of the template's "
               "\"values\" (here %s).\n",
               release_quoted(name).c_str(), place.inner(describe_command(c, i)).line().c_str(),
               text_of(c, "command").c_str(), quoted_list(known).c_str());
        // The first command naming an unknown value ends the check.
        return false;
    }
    return true;
}
