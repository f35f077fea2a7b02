/*
 * Applies changes in place to a release description: a variant's image changes, the request's
 * custom image paths, the removal of fuse commands when secure boot is off, and the erase-all
 * options. Each works on the JSON of "images" or "commands". On a bad value it prints an error
 * line and returns false, except that a custom value that is not an object throws.
 * release_apply_erase_options builds the new command list separately and assigns it only at the
 * end, so a failure leaves "commands" as it was.
 */
#include "release/release_overrides.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "platform/file_info.h"
#include "platform/full_path.h"
#include "release/config_dir.h"

namespace {

// The group text as a decimal number, read the way atoi reads it; false
// when it holds no number at all.
bool parse_group(const Json::Value& group, long& out) {
    std::string text = group.asString();
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long v = strtol(begin, &end, 10);
    // Trailing text is ignored as atoi ignores it ("12ab" gives 12); the upper bound keeps group +
    // 1 within 0x7fffffff.
    if (end == begin || errno == ERANGE || v > 0x7ffffffe || v < -0x7fffffff) return false;
    out = v;
    return true;
}

Json::Value shifted(const Json::Value& command, long group) {
    Json::Value copy = command;
    // Group "3" becomes "4"; the new group is stored back as text.
    copy["group"] = std::to_string(group + 1);
    return copy;
}

}  // namespace

bool release_apply_variant_images(Json::Value& release, const Json::Value& variant_images,
                                  const std::string& variant) {
    if (!release_is_list(variant_images, "images")) return true;
    Json::Value none(Json::arrayValue);
    // Without a template list, every variant entry is reported as missing from the template.
    Json::Value& images = release_is_list(release["images"], "images") ? release["images"] : none;
    for (const Json::Value& s : variant_images) {
        std::string name = s["name"].asString();
        bool named = false;
        // Every template entry with the name is changed, not only the first.
        for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
            Json::Value& e = images[i];
            if (e["name"].asString() != name) continue;
            named = true;
            if (e["io"].asString() == "in") {
                if (!s["image"].isNull()) e["image"] = s["image"];
                if (!s["path"].isNull()) {
                    std::string path;
                    // The variant's path is resolved under the configuration's images directory; a
                    // refused join fails the whole variant.
                    if (!release_config_join("images", s["path"].asString(), path)) return false;
                    // The variant's package would ship the template's file
                    // under the variant's name.
                    std::string absolute;
                    if (!file_exists(path)) {
                        printf("error: %s gives image \"%s\" the path \"%s\", which names no file: \"%s\": %s.\n",
                               variant.c_str(), name.c_str(), s["path"].asString().c_str(), path.c_str(),
                               strerror(errno));
                        return false;
                    }
                    if (full_path_lexical(path, absolute)) e["path"] = absolute;
                }
            } else if (e["format"].asString() == "rd" && !s["use"].isNull()) {
                e["use"] = s["use"];
            }
        }
        if (!named) {
            printf("error: %s changes image \"%s\", which the template's \"images\" lack.\n", variant.c_str(),
                   name.c_str());
            return false;
        }
    }
    return true;
}

bool release_apply_image_paths(Json::Value& release, const Json::Value& custom) {
    if (custom.isNull()) return true;
    // The exception reaches the catch in release_generate_work like any other wrong-typed value.
    if (!custom.isObject()) throw Json::LogicError("\"custom\" is not an object");
    if (!release_is_list(release["images"], "images")) return true;
    Json::Value& images = release["images"];
    for (const std::string& key : custom.getMemberNames()) {
        for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
            Json::Value& e = images[i];
            // Keys that name no input entry are ignored without an error.
            if (e["name"].asString() != key || e["io"].asString() != "in") continue;
            std::string p = custom[key].asString();
            // A path that exists as given is used as is; otherwise one under the configuration's
            // images directory is tried, and if neither exists the given path is kept.
            if (!file_exists(p)) {
                std::string q = release_config_root() + "/images/" + p;
                if (file_exists(q)) p = q;
            }
            std::string absolute;
            if (!full_path_lexical(p, absolute)) {
                printf("error: custom image path \"%s\" too long.\n", p.c_str());
                return false;
            }
            e["path"] = text_utf8_to_acp(absolute);
        }
    }
    return true;
}

void release_drop_fuse_commands(Json::Value& release) {
    // With secure boot every command stays; otherwise fuse commands are removed, and a "commands"
    // that is not a list becomes an empty list.
    if (release["secureBoot"].asBool()) return;
    const Json::Value& commands = release["commands"];
    Json::Value kept(Json::arrayValue);
    if (release_is_list(commands, "commands"))
        for (const Json::Value& c : commands)
            if (c["command"].asString() != "fuse") kept.append(c);
    release["commands"] = kept;
}

bool release_apply_erase_options(Json::Value& release, bool erase_all, bool erase_all_only) {
    if (!erase_all) return true;
    const Json::Value commands = release["commands"];
    const Json::Value& flashes = release["flashes"];
    Json::Value rebuilt(Json::arrayValue);
    bool inserted = false;
    if (release_is_list(commands, "commands")) {
        // With flashes A and B, the commands [setup g1, flash g1, flash g2] become [setup g1,
        // erase A g1, erase B g1, flash g2, flash g3], or [setup g1, erase A g1, erase B g1] when
        // erase_all_only is set.
        for (const Json::Value& c : commands) {
            if (inserted) {
                // With erase_all_only, everything after the first flash or erase command is
                // dropped.
                if (erase_all_only) break;
                long g;
                if (!parse_group(c["group"], g)) {
                    printf("error: command group \"%s\" is not a number.\n", c["group"].asString().c_str());
                    return false;
                }
                rebuilt.append(shifted(c, g));
                continue;
            }
            std::string kind = c["command"].asString();
            // Commands before the first flash or erase command keep their place and group.
            if (kind != "flash" && kind != "erase") {
                rebuilt.append(c);
                continue;
            }
            std::string group = c["group"].asString();
            if (release_is_list(flashes, "flashes"))
                for (const Json::Value& f : flashes) {
                    Json::Value erase(Json::objectValue);
                    erase["command"] = "erase";
                    erase["group"] = group;
                    erase["partition"] = f["name"];
                    rebuilt.append(erase);
                }
            if (!erase_all_only) {
                long g;
                if (!parse_group(c["group"], g)) {
                    printf("error: command group \"%s\" is not a number.\n", group.c_str());
                    return false;
                }
                rebuilt.append(shifted(c, g));
            }
            // Set even when there are no flashes, so later commands are still shifted.
            inserted = true;
        }
    }
    // With no flash or erase command, the list is copied unchanged and no erase is added; a
    // "commands" that is not a list becomes empty.
    release["commands"] = rebuilt;
    if (erase_all_only) {
        // Only each top-level node's own "partitions" member is removed.
        Json::Value& nodes = release["partitions"]["partitions"];
        if (nodes.isArray())
            for (Json::ArrayIndex i = 0; i < nodes.size(); ++i)
                if (nodes[i].isObject()) nodes[i].removeMember("partitions");
    }
    return true;
}
