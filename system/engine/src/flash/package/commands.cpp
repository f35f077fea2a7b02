// The command list of a download start: the package's list without the
// disabled groups, a reboot appended when asked (declared in package.h).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/download_words.h"
#include "flash/package/command_check.h"
#include "flash/package/package.h"
#include "flash/thread_state.h"

namespace {

// Null leaves `names` empty, so no group is disabled; any scalar element becomes its text through
// asString, and a nested array or object refuses the whole list.
bool read_disabled(const Json::Value& disabled, std::vector<std::string>& names) {
    if (disabled.isNull()) return true;
    if (!disabled.isArray()) {
        printf("disabledGroups is not a list of group names\n");
        return false;
    }
    for (const Json::Value& name : disabled) {
        if (name.isArray() || name.isObject()) {
            printf("disabledGroups holds a value that is not a group name\n");
            return false;
        }
        names.push_back(name.asString());
    }
    return true;
}

// Exact, case-sensitive match against each name in turn.
bool is_disabled(const std::string& group, const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (group == n) return true;
    return false;
}

bool rebuild(const Json::Value& disabled, bool reboot) {
    std::vector<std::string> names;
    if (!read_disabled(disabled, names)) return false;
    Json::Value& list = package_commands_mutable();
    // The reboot is appended before filtering and has no "group", so it reads as the empty name
    // and is dropped only when a disabled entry converts to empty text.
    if (reboot) {
        Json::Value cmd(Json::objectValue);
        cmd["command"] = "reboot";
        list.append(cmd);
    }
    if (!names.empty()) {
        Json::Value kept(Json::arrayValue);
        // The weights of dropped weighted commands are summed and taken from the first "progress"
        // value only: a value of 100 with 30 dropped becomes 70.
        uint64_t dropped = 0;
        for (const Json::Value& cmd : list) {
            if (!is_disabled(cmd["group"].asString(), names)) {
                kept.append(cmd);
                continue;
            }
            const DownloadWord* word = download_word_named(cmd["command"].asString());
            if (word && word->weight) dropped += cmd["weight"].asUInt64();
        }
        list = std::move(kept);
        for (Json::Value& cmd : list) {
            if (cmd["command"].asString() != "progress") continue;
            uint64_t value = cmd["value"].asUInt64();
            // Weights that follow the generator never exceed the total;
            // anything else ends at 0 rather than wrapping.
            cmd["value"] = Json::UInt64(dropped > value ? 0 : value - dropped);
            break;
        }
    }
    // Run on every rebuild, even when nothing was dropped, since the list read from the package
    // may itself hold values wider than 32 bits.
    return commands_check_progress32(list);
}

}  // namespace

bool commands_apply_groups(const Json::Value& disabledGroups, bool reboot) {
    download_thread_state().connection = 0;
    if (package_in_use()) {
        printf("download engine is running, command list not rebuilt\n");
        return false;
    }
    // Reloading reads download.json afresh, so groups disabled by an earlier start are back before
    // this filter runs.
    if (!package_load()) return false;
    bool ok = false;
    // Json reads that cannot convert a value throw; they end here as a failed build.
    try {
        ok = rebuild(disabledGroups, reboot);
    } catch (const std::exception& e) {
        printf("Failed to build the command list: %s\n", e.what());
        ok = false;
    }
    // A list that cannot run is never left for the devices.
    if (!ok)
        package_release_images();
    else
        package_mark_in_use();
    return ok;
}
