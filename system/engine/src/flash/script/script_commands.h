// The commands of a download script ("download.json" of a release package):
// one table, one row per command word, saying what its "image" is loaded as
// and which handler runs it. The runner and the image cache take a command's
// facts from its row; what an entry of the word carries (base/download_words.h)
// is the format's, shared with the release generator. A new command is a row
// there and a row here with its handler in script_commands.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "flash/package/image_cache.h"
#include "flash/requests/transport.h"

// What a handler returns: kCommandOk goes on to the next command; anything
// else ends the script with it (device_script.h says what each means).
constexpr int kCommandOk = 0;
constexpr int kCommandFailed = 1;
constexpr int kCommandImageFailed = -1;

struct ScriptCommand;

// One command of the script being run, on its device's download thread.
struct CommandRun {
    Transport& transport;
    const Json::Value& cmd;        // its members as download.json has them
    const ScriptCommand& command;  // its row
};

struct ScriptCommand {
    const char* name;  // the "command" word
    // What its "image" is loaded from the package as; ImageKind::None for a
    // command that loads none (its word's row has no image entry).
    ImageKind image;
    int (*run)(CommandRun& run);
};

// The rows in the order of the table, for a range-for.
struct ScriptCommandList {
    const ScriptCommand* first;
    size_t count;
    const ScriptCommand* begin() const { return first; }
    const ScriptCommand* end() const { return first + count; }
};

// Any thread. Every row.
ScriptCommandList script_commands();

// Any thread. The row of the command word `name`, or null for a word no
// download knows.
const ScriptCommand* script_command_named(const std::string& name);

// Any thread. A member of a command as text; missing or null reads as empty.
std::string command_text(const Json::Value& cmd, const char* key);

// Download thread. The time-out of the link to the thread's device.
void script_set_link_timeout(int32_t milliseconds);
// Download thread. The script's images are written: the device's result
// stands, whoever answers the reboot or "complete" that remain.
void script_result_stands();
