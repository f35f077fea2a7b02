#include "release/product_resolve.h"

#include <cstdio>
#include <exception>
#include <set>

#include "release/config_dir.h"
#include "release/release_overrides.h"

namespace {

const Json::Value* find_by(const Json::Value& table, const char* key, const std::string& wanted) {
    if (!table.isArray()) return nullptr;
    for (const Json::Value& entry : table)
        if (entry[key].asString() == wanted) return &entry;
    return nullptr;
}

// Variant partition changes find flash nodes and nodes below "part" nodes.
Json::Value* find_partition(Json::Value& node, const std::string& name) {
    Json::Value& children = node["partitions"];
    if (!children.isArray()) return nullptr;
    for (Json::ArrayIndex i = 0; i < children.size(); ++i) {
        Json::Value& c = children[i];
        if (c["name"].asString() == name) return &c;
        if (c["format"].asString() == "part")
            if (Json::Value* found = find_partition(c, name)) return found;
    }
    return nullptr;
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

// Appends {"name", "flash"} per element; false when a flash is unknown.
bool add_flashes(Json::Value& release, const Json::Value& elements) {
    if (!release_is_list(elements, "flashes")) return true;
    for (const Json::Value& el : elements) {
        std::string wanted = el["flash"].asString();
        const Json::Value* flash = find_by(release_config_tables().flash, "name", wanted);
        if (!flash) {
            printf("error: flash config \"%s\" not found\n", wanted.c_str());
            return false;
        }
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
    if (find_by(sets, "keyAlg", alg)) {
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

bool apply_variant(Json::Value& release, const Json::Value& variant) {
    // Members in the byte order of their names.
    for (const std::string& member : variant.getMemberNames()) {
        const Json::Value& v = variant[member];
        if (member == "flashes") {
            if (release["flashes"].isArray()) release["flashes"] = Json::Value(Json::arrayValue);
            if (!add_flashes(release, v)) return false;
        } else if (member == "fota") {
            release["fota"] = fota_list(v);
        } else if (member == "images") {
            if (!release_apply_variant_images(release, v)) return false;
        } else if (member == "layout") {
            const Json::Value* layout = find_by(release_config_tables().partition, "name", v.asString());
            if (!layout) {
                printf("error: layout config \"%s\" not found\n", v.asString().c_str());
                return false;
            }
            release["partitions"] = *layout;
        } else if (member == "partitions") {
            if (!release_is_list(v, "partitions")) continue;
            for (const Json::Value& change : v) {
                Json::Value* node = find_partition(release["partitions"], change["name"].asString());
                if (!node) continue;
                for (const std::string& key : change.getMemberNames())
                    if (key != "name") (*node)[key] = change[key];
            }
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

}  // namespace

int release_build_description(const std::string& product_name, const std::string& variant_name,
                              Json::Value& release) {
    const ConfigTables& tables = release_config_tables();
    const Json::Value* product = find_by(tables.product, "name", product_name);
    if (!product) {
        printf("error: no specified product found.\n");
        return -1;
    }
    const Json::Value* templ = find_by(tables.templ, "name", (*product)["template"].asString());
    if (!templ) {
        printf("error: no specified template found.\n");
        return -1;
    }
    release = *templ;
    if (!sanitize_images(release)) return -1;

    const Json::Value& p = *product;
    release["name"] = p["name"];
    release["values"]["version"] = p["version"];
    release["values"]["version-bootrom"] = p["version-bootrom"];
    release["security"]["keyAlg"] = p["keyAlg"];
    release["security"]["hashAlg"] = p["hashAlg"];
    release["secureBoot"] = p["secureBoot"];

    if (const Json::Value* keyset = find_by(tables.security, "keyAlg", p["keyAlg"].asString())) {
        if (!set_key_paths(release["security"], (*keyset)["keys"], (*keyset)["rootPkHash"].asString())) return -1;
    } else if (!release["security"]["keys"].isNull() && !set_template_key_paths(release["security"])) {
        return -1;
    }

    if (!add_flashes(release, p["flashes"])) return -1;
    if (const Json::Value* layout = find_by(tables.partition, "name", p["layout"].asString()))
        release["partitions"] = *layout;
    if (!p["fota"].isNull()) release["fota"] = fota_list(p["fota"]);

    const Json::Value& variants = p["variants"];
    if (release_is_list(variants, "variants"))
        for (const Json::Value& v : variants)
            if (v["name"].asString() == variant_name) {
                if (!apply_variant(release, v)) return -1;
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
