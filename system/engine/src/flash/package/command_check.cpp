/*
 * Checks the download.json command list before use. The list must be an array of objects, the
 * named text members may not be arrays or objects, and weight and progress values must be unsigned
 * 64-bit numbers or absent. Separate passes narrow progress values to 32 bits and require upload
 * commands to name usable files. Each check prints the first problem with its command index and
 * returns false.
 */
#include "flash/package/command_check.h"

#include <cstdio>
#include <cstring>

namespace {
const char* const kTextMembers[] = {"command", "group", "image", "version-bootrom", "partition", "name"};

bool is_text_like(const Json::Value& v) { return !v.isArray() && !v.isObject(); }

// Null passes as absent; negative, fractional or boolean values fail.
bool is_uint64(const Json::Value& v) { return v.isNull() || (v.isNumeric() && !v.isBool() && v.isUInt64()); }
}  // namespace

bool upload_name_ok(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool commands_check_shape(const Json::Value& list) {
    if (!list.isArray()) {
        printf("download.json is not a list of commands\n");
        return false;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& cmd = list[i];
        if (!cmd.isObject()) {
            printf("download.json: command %u is not an object\n", i);
            return false;
        }
        for (const char* key : kTextMembers) {
            // find yields null for an absent member, so only members that are present are checked.
            const Json::Value* member = cmd.find(key, key + strlen(key));
            if (member && !is_text_like(*member)) {
                printf("download.json: command %u has an invalid \"%s\"\n", i, key);
                return false;
            }
        }
        static const char kWeight[] = "weight";
        const Json::Value* weight = cmd.find(kWeight, kWeight + sizeof kWeight - 1);
        if (weight && !is_uint64(*weight)) {
            printf("download.json: command %u has an invalid \"weight\"\n", i);
            return false;
        }
        // On a const value a missing "command" reads as null, whose string is empty, so such a
        // command is not taken for progress.
        if (cmd["command"].asString() == "progress" && !is_uint64(cmd["value"])) {
            printf("download.json: command %u has an invalid progress \"value\"\n", i);
            return false;
        }
    }
    return true;
}

bool commands_check_progress32(const Json::Value& list) {
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& cmd = list[i];
        if (cmd["command"].asString() != "progress") continue;
        const Json::Value& value = cmd["value"];
        // Null still passes; 4294967296 passes the 64-bit shape check but fails here.
        if (!value.isNull() && !value.isUInt()) {
            printf("download.json: progress value of command %u does not fit 32 bits\n", i);
            return false;
        }
    }
    return true;
}

bool commands_check_upload_names(const Json::Value& list) {
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& cmd = list[i];
        if (cmd["command"].asString() != "upload") continue;
        // Both names must pass upload_name_ok, so an upload command lacking either one fails,
        // since an empty name is refused.
        for (const char* key : {"image", "partition"}) {
            std::string name = cmd[key].asString();
            if (!upload_name_ok(name)) {
                printf("download.json: upload command %u has \"%s\" '%s', which cannot name a file in upload/\n", i,
                       key, name.c_str());
                return false;
            }
        }
    }
    return true;
}
