#include "release/product_resolve.h"

#include <cstdio>
#include <exception>
#include <set>

#include "base/json_text.h"
#include "base/text.h"
#include "release/config_check.h"
#include "release/config_dir.h"
#include "release/partition_layout.h"
#include "release/ptable_image.h"
#include "release/release_overrides.h"

namespace {

// The layout named `name`, read as written; false after a line (the layout
// defined twice, or a number of it that does not read).
bool find_layout(const std::string& name, const Json::Value*& layout) {
    if (!release_find_once(release_config_tables().partition, "name", name, "layout", layout)) return false;
    return !layout || release_check_layout(*layout);
}

Json::Value fota_list(const Json::Value& names) {
    Json::Value out(Json::arrayValue);
    if (release_is_list(names, "fota"))
        for (const Json::Value& n : names) {
            Json::Value item;
            item["partition"] = n.asString();
            out.append(item);
        }
    return out;
}

// Appends {"name", "flash"} per element; false when a flash is unknown,
// defined twice or does not read.
bool add_flashes(Json::Value& release, const Json::Value& elements) {
    if (!release_is_list(elements, "flashes")) return true;
    for (const Json::Value& el : elements) {
        std::string wanted = el["flash"].asString();
        const Json::Value* flash = nullptr;
        if (!release_find_once(release_config_tables().flash, "name", wanted, "flash config", flash)) return false;
        if (!flash) {
            printf("error: flash config \"%s\" not found\n", wanted.c_str());
            return false;
        }
        if (!release_check_flash(*flash)) return false;
        Json::Value item;
        item["name"] = el["name"];
        item["flash"] = *flash;
        if (!release["flashes"].isArray()) release["flashes"] = Json::Value(Json::arrayValue);
        release["flashes"].append(item);
    }
    return true;
}

// Configured names stay below the root. A template's relative "path" is
// read below the configuration's "images" folder like a variant's, not from
// the host's current directory; a file elsewhere is the request's "custom"
// override.
bool sanitize_images(Json::Value& release) {
    if (!release_is_list(release["images"], "images")) return true;
    Json::Value& images = release["images"];
    for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
        Json::Value& e = images[i];
        if (!e.isObject()) continue;
        const std::string image = e["image"].asString();
        if (!release_config_name_safe(image)) {
            release_config_path_refused(image, "images");
            return false;
        }
        if (!e.isMember("path") || e["path"].isNull()) continue;
        const std::string path = e["path"].asString();
        if (!release_config_name_safe(path)) {
            printf("error: config path \"%s\" refused: a template's image \"path\" is a name below \"images/\", "
                   "relative and without \"..\"; a file elsewhere is given in the request's \"custom\".\n",
                   path.c_str());
            return false;
        }
        e["path"] = release_config_root() + "/images/" + path;
    }
    return true;
}

// "keys" and "rootPkHash" of `security` from a key set's key list and hash
// file name, each file below the configuration's key folder.
bool set_key_paths(Json::Value& security, Json::Value keys, const std::string& root_hash) {
    if (release_is_list(keys, "keys"))
        for (Json::ArrayIndex i = 0; i < keys.size(); ++i) {
            std::string path;
            if (!release_config_join("config/security/key", keys[i]["param"].asString(), path)) return false;
            keys[i]["param"] = path;
        }
    security["keys"] = keys;
    std::string hash;
    if (!release_config_join("config/security/key", root_hash, hash)) return false;
    security["rootPkHash"] = hash;
    return true;
}

// A key file of the template's own "security" (no key set for the product's
// "keyAlg"): an absolute path is taken as it stands, a relative name is read
// below the key folder as a key set's, never from the host's current
// directory.
bool template_key_path(Json::Value& value) {
    const std::string name = value.asString();
    if (!name.empty() && name[0] == '/') {
        value = name;
        return true;
    }
    if (!release_config_name_safe(name)) {
        printf("error: config path \"%s\" refused: a template's key file is an absolute path, or a name below "
               "\"config/security/key/\" without \"..\".\n",
               name.c_str());
        return false;
    }
    value = release_config_root() + "/config/security/key/" + name;
    return true;
}

bool set_template_key_paths(Json::Value& security) {
    Json::Value& keys = security["keys"];
    if (release_is_list(keys, "keys"))
        for (Json::ArrayIndex i = 0; i < keys.size(); ++i)
            if (!template_key_path(keys[i]["param"])) return false;
    return template_key_path(security["rootPkHash"]);
}

// Says why no keys were found and what to add.
void print_no_keys(const Json::Value& product) {
    const std::string alg = product["keyAlg"].asString();
    const Json::Value& sets = release_config_tables().security;
    if (json_find_by(sets, "keyAlg", alg)) {
        printf("error: security keys not defined: the key set of \"keyAlg\" \"%s\" has no \"keys\"; add them, "
               "each {\"option\": \"--rot-key\", \"param\": \"<file below config/security/key/>\"} or another "
               "key of the certificate generator.\n",
               alg.c_str());
        return;
    }
    std::set<std::string> algs;  // in byte order, each once
    if (sets.isArray())
        for (const Json::Value& set : sets) algs.insert(set["keyAlg"].asString());
    std::string known;
    for (const std::string& a : algs) known += (known.empty() ? "\"" : ", \"") + a + "\"";
    printf("error: security keys not defined: no key set has \"keyAlg\" \"%s\", the product's, and the "
           "template's \"security\" has no \"keys\"; add a key set with that \"keyAlg\", its \"keys\" and "
           "\"rootPkHash\" in a file below config/security/ (key sets here: %s).\n",
           alg.c_str(), known.empty() ? "none" : known.c_str());
}

// Each flash of the release once: a second entry would get a second record
// in the flash information and a second erase.
bool flashes_unique(const Json::Value& flashes) {
    std::set<std::string> names;
    for (const Json::Value& f : flashes)
        if (!names.insert(f["name"].asString()).second) {
            printf("error: flash \"%s\" is listed twice.\n", f["name"].asString().c_str());
            return false;
        }
    return true;
}

// A variant's partition changes reach every node of the layout, at any
// depth: a change that reaches none is refused, as the variant's package
// would be built without it.
bool change_partitions(Json::Value& release, const Json::Value& changes, const ConfigPlace& variant) {
    // Without a layout there is nothing to change: the checks after the
    // variant say so.
    if (!release_is_list(changes, "partitions") || !release["partitions"].isObject()) return true;
    for (const Json::Value& change : changes) {
        const std::string name = change["name"].asString();
        Json::Value* node = ptable_find_partition(release["partitions"], name);
        if (!node) {
            printf("error: %s changes partition \"%s\", which layout \"%s\" lacks.\n", variant.line().c_str(),
                   name.c_str(), release["partitions"]["name"].asString().c_str());
            return false;
        }
        for (const std::string& key : change.getMemberNames())
            if (key != "name") (*node)[key] = change[key];
    }
    return true;
}

// `fota_from` becomes the variant's place when it gives the fota list.
bool apply_variant(Json::Value& release, const Json::Value& variant, const ConfigPlace& place, ConfigPlace& fota_from) {
    // Members in the byte order of their names.
    for (const std::string& member : variant.getMemberNames()) {
        const Json::Value& v = variant[member];
        if (member == "flashes") {
            if (release["flashes"].isArray()) release["flashes"] = Json::Value(Json::arrayValue);
            if (!add_flashes(release, v)) return false;
        } else if (member == "fota") {
            release["fota"] = fota_list(v);
            fota_from = place;
        } else if (member == "images") {
            if (!release_apply_variant_images(release, v, place.line())) return false;
        } else if (member == "layout") {
            const Json::Value* layout = nullptr;
            if (!find_layout(v.asString(), layout)) return false;
            if (!layout) {
                printf("error: layout config \"%s\" not found\n", v.asString().c_str());
                return false;
            }
            release["partitions"] = *layout;
        } else if (member == "partitions") {
            if (!change_partitions(release, v, place)) return false;
        } else if (member == "secureBoot") {
            release["secureBoot"] = v.asBool();
        } else if (member == "version") {
            release["values"]["version"] = v.asString();
        } else if (member == "version-bootrom") {
            release["values"]["version-bootrom"] = v.asString();
        }
    }
    return true;
}

// The flash node that holds the partition `name`, or null.
const Json::Value* flash_holding(const Json::Value& layout, const std::string& name) {
    const Json::Value& flashes = layout["partitions"];
    if (!flashes.isArray()) return nullptr;
    for (const Json::Value& flash : flashes)
        if (flash.isObject() && ptable_find_partition(flash, name)) return &flash;
    return nullptr;
}

// Every fota entry names a partition of the layout; a group ("part") is
// filled between its images with its flash's erased value, which the flash
// file must then give.
bool fota_reaches_layout(const Json::Value& release, const ConfigPlace& fota_from) {
    const Json::Value& fota = release["fota"];
    if (!fota.isArray()) return true;
    const Json::Value& layout = release["partitions"];
    for (const Json::Value& entry : fota) {
        const std::string name = entry["partition"].asString();
        const Json::Value* node = ptable_find_partition(layout, name);
        if (!node) {
            printf("error: \"fota\" of %s names partition \"%s\", which layout \"%s\" lacks.\n",
                   fota_from.line().c_str(), name.c_str(), layout["name"].asString().c_str());
            return false;
        }
        if ((*node)["format"].asString() != PTABLE_TYPE_PART) continue;
        const Json::Value* flash_node = flash_holding(layout, name);
        if (!flash_node) continue;  // the layout refuses a tree whose first level is not flashes
        const Json::Value* flash = json_find_by(release["flashes"], "name", (*flash_node)["name"].asString());
        if (!flash || !(*flash)["flash"]["erasedValue"].isNull()) continue;
        const std::string config = (*flash)["flash"]["name"].asString();
        const Json::Value* file = json_find_by(release_config_tables().flash, "name", config);
        printf("error: fota group \"%s\" is filled between its images with the erased value of flash \"%s\", which "
               "%s does not give: add its \"erasedValue\" (e.g. \"0xFF\").\n",
               name.c_str(), (*flash_node)["name"].asString().c_str(),
               release_place_of(file ? *file : Json::Value::nullSingleton(), "flash config " + release_quoted(config))
                   .line()
                   .c_str());
        return false;
    }
    return true;
}

// A text as a line shows it: bytes that are not UTF-8 as \xNN.
std::string shown_bytes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const std::string piece = text.substr(i, n);
        if (piece.size() == n && text_sanitize_utf8(piece) == piece) {
            out += piece;
            i += n;
            continue;
        }
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02X", lead);
        out += hex;
        ++i;
    }
    return out;
}

// The file names of the package's entries are UTF-8: the zip writer takes
// no other, and a download names its images by them.
bool image_names_utf8(const Json::Value& release) {
    const Json::Value& images = release["images"];
    if (!images.isArray()) return true;
    for (const Json::Value& image : images) {
        if (!image.isObject() || !image["image"].isString()) continue;
        const std::string name = image["image"].asString();
        if (text_sanitize_utf8(name) == name) continue;
        printf("error: image \"%s\" has the file name \"%s\", which is not UTF-8: a package names its entries in "
               "UTF-8; rename the file and its \"image\".\n",
               shown_bytes(image["name"].asString()).c_str(), shown_bytes(name).c_str());
        return false;
    }
    return true;
}

// The partition table keeps 16 bytes of a format: the layout is what the
// table can say, and the package check holds the table to it.
void cut_formats(Json::Value& node) {
    Json::Value& children = node["partitions"];
    if (!children.isArray()) return;
    for (Json::Value& c : children) {
        if (!c.isObject()) continue;
        const Json::Value& format = c["format"];
        if (format.isString() && format.asString().size() > kPartitionFormatSize)
            c["format"] = format.asString().substr(0, kPartitionFormatSize);
        cut_formats(c);
    }
}

}  // namespace

int release_build_description(const std::string& product_name, const std::string& variant_name,
                              Json::Value& release) {
    const ConfigTables& tables = release_config_tables();
    const Json::Value* product = nullptr;
    if (!release_find_once(tables.product, "name", product_name, "product", product)) return -1;
    if (!product) {
        printf("error: no specified product found.\n");
        return -1;
    }
    if (!release_check_product(*product)) return -1;
    const Json::Value* templ = nullptr;
    if (!release_find_once(tables.templ, "name", (*product)["template"].asString(), "template", templ)) return -1;
    if (!templ) {
        printf("error: no specified template found.\n");
        return -1;
    }
    if (!release_check_template(*templ)) return -1;
    release = *templ;
    if (!sanitize_images(release)) return -1;
    const ConfigPlace product_place =
        release_place_of(*product, "product " + release_quoted((*product)["name"].asString()));
    ConfigPlace fota_from = release_place_of(*templ, "template " + release_quoted((*templ)["name"].asString()));

    const Json::Value& p = *product;
    release["name"] = p["name"];
    release["values"]["version"] = p["version"];
    release["values"]["version-bootrom"] = p["version-bootrom"];
    release["security"]["keyAlg"] = p["keyAlg"];
    release["security"]["hashAlg"] = p["hashAlg"];
    release["secureBoot"] = p["secureBoot"];

    const Json::Value* keyset = nullptr;
    if (!release_find_once(tables.security, "keyAlg", p["keyAlg"].asString(), "key set of \"keyAlg\"", keyset))
        return -1;
    if (keyset) {
        if (!release_check_key_set(*keyset)) return -1;
        if (!set_key_paths(release["security"], (*keyset)["keys"], (*keyset)["rootPkHash"].asString())) return -1;
    } else if (!release["security"]["keys"].isNull() && !set_template_key_paths(release["security"])) {
        return -1;
    }

    if (!add_flashes(release, p["flashes"])) return -1;
    const Json::Value* layout = nullptr;
    if (!find_layout(p["layout"].asString(), layout)) return -1;
    if (layout) release["partitions"] = *layout;
    if (!p["fota"].isNull()) {
        release["fota"] = fota_list(p["fota"]);
        fota_from = product_place;
    }

    const Json::Value& variants = p["variants"];
    if (release_is_list(variants, "variants"))
        for (const Json::Value& v : variants)
            if (v["name"].asString() == variant_name) {
                const ConfigPlace place = product_place.inner("variant " + release_quoted(variant_name));
                if (!apply_variant(release, v, place, fota_from)) return -1;
                break;
            }

    if (release["security"]["keys"].isNull()) {
        print_no_keys(p);
        return -1;
    }
    if (release["flashes"].isNull()) {
        printf("error: flash config is null.\n");
        return -1;
    }
    if (!flashes_unique(release["flashes"])) return -1;
    if (release["partitions"].isNull()) {
        printf("error: partitions config is null.\n");
        return -1;
    }
    if (!fota_reaches_layout(release, fota_from) || !image_names_utf8(release) ||
        !release_check_value_names(*templ, release["values"]))
        return -1;
    cut_formats(release["partitions"]);
    return 0;
}

int release_resolve_product(const std::string& product, const std::string& variant, bool erase_all,
                            bool erase_all_only, const Json::Value& custom, ReleaseConfig& out) {
    Json::Value& release = out.description;
    if (release_build_description(product, variant, release) != 0) return -1;
    if (!release_apply_image_paths(release, custom)) return -1;
    release_drop_fuse_commands(release);
    if (!release_apply_erase_options(release, erase_all, erase_all_only)) return -1;
    return 0;
}
