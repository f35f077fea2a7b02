// The configuration files of one release read as a person wrote them: each
// name the release looks up defined once, every member one its object
// knows, every number read whole. Each mistake is refused with a line that
// says where it stands (the file, the object, the member) and what to write.
#pragma once

#include <string>

#include <json/json.h>

// Where a configured object stands, for the lines: `what` is how a line
// names it (e.g. `product "kv100"`), `file` the path of its file ("" for
// one that no file gives, such as a template's own flash list).
struct ConfigPlace {
    std::string what;
    std::string file;
    // `what` followed by ` in "<file>"` when there is a file.
    std::string line() const;
    // The place of an object inside this one: `inner` of `what`, same file.
    ConfigPlace inner(const std::string& inner_what) const;
};

// The place of an entry of a configuration table.
ConfigPlace release_place_of(const Json::Value& entry, const std::string& what);

// The entry of `table` whose `key` reads as `wanted`, or null when there is
// none. Two of them are refused (the line names both files): which one a
// release took would depend on the order the directory lists its files.
// `kind` names the entries in that line, e.g. "product".
bool release_find_once(const Json::Value& table, const char* key, const std::string& wanted, const char* kind,
                       const Json::Value*& found);

// False after a line naming the first member of `object` that is not one of
// `known` (a list ended by null), e.g. "flahses" for "flashes". Anything
// other than an object passes: its type is the reader's to refuse.
bool release_check_members(const Json::Value& object, const ConfigPlace& place, const char* const* known,
                           const char* kind);

// A product file as written: its members and its variants' (each variant
// name once), the numbers its variants' partition changes give.
bool release_check_product(const Json::Value& product);

// A flash configuration file: its members, its devices' identifiers, its
// erased value and its sizes.
bool release_check_flash(const Json::Value& flash);

// A partition layout file: the sizes and virtual starts of its nodes.
bool release_check_layout(const Json::Value& layout);

// A template file: its members and its commands' (members, "type" as the
// command's word needs it, "group" a whole number).
bool release_check_template(const Json::Value& templ);

// A security key set file: its members and its keys'.
bool release_check_key_set(const Json::Value& set);

// A partition node or a variant's change of one: its size and virtual start
// read whole, its format not a meant one in other letters ("UBI"), and no
// member a misspelling of a node's (other members are carried along).
bool release_check_node(const Json::Value& node, const ConfigPlace& place);

// Every "require" and "progress" command of the template names a member of
// `values` (the template's with the product's and variant's), or "weight":
// another name would carry null.
bool release_check_value_names(const Json::Value& templ, const Json::Value& values);
