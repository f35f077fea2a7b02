// The commands of a download script ("download.json" of a release package):
// one table, one row per command word, saying what its "image" is loaded as
// and which handler runs it. The runner, the image cache and the package's
// reading all take a command's facts from its row; a new command is a row
// here and its handler in script_commands.cpp.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

#include "flash/image_cache.h"
#include "flash/transport.h"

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
    // command that loads none.
    ImageKind image;
    // Its "image" names the file it writes, not an entry of the package (an
    // "image" of any other command, known or not, is looked up and sized
    // when the package opens).
    bool imageNamesOutput;
    // Its "weight" counts toward the script's progress total (dropped from
    // it with the command's group).
    bool weighed;
    int (*run)(CommandRun& run);
};

// Any thread. The row of the command word `name`, or null for a word no
// download knows.
const ScriptCommand* script_command_named(const std::string& name);

// Any thread. A member of a command as text; missing or null reads as empty.
std::string command_text(const Json::Value& cmd, const char* key);

// Download thread. The time-out of the link to the thread's device.
void script_set_link_timeout(int32_t milliseconds);
