// The numbers and tags of the command channel, by name: the commands a
// controller sends, the engine calls of command 6, the answer codes it gets
// back, the keys and tags of the records, and what the line's parsers return.
// They are the channel's wire: never renumber one.
#pragma once

#include <cstdint>

namespace frontend {

// Token 0 of a line.
enum : uint32_t {
    kCommandExit = 0,             // end the program (status 0); no record
    kCommandState = 1,            // answer done, with the state word as its field
    kCommandLoad = 2,             // load and bind the three libraries
    kCommandReadBlf = 3,          // the outside library reads a boot-loader file (hex path)
    kCommandPrepareUpload = 4,    // the outside library prepares an upload (hex path, flag 0 or 1)
    kCommandStartBootLoader = 5,  // start the boot-loader download; state 1
    kCommandCallEngine = 6,       // call the engine (engine call below, hex text); state 2
    kCommandIdle = 7,             // back to state 0
    kCommandUnload = 8,           // let go of every library; state 0
    kLastCommand = kCommandUnload,
};

// Token 1 of command 6: the engine function it calls with its text.
enum : uint32_t {
    kEngineInit = 0,          // start the engine, register for its events, initialise the download
    kEngineStart = 1,         // start the download
    kEngineEnableDevice = 2,  // enable a device
    kLastEngineCall = kEngineEnableDevice,
};

// The value of a "result" record, and of an "error" record (always kAnswerBadArgument).
enum : uint32_t {
    kAnswerDone = 0,         // done
    kAnswerNotLoaded = 2,    // a library the command needs is not loaded (command 6: or state 1)
    kAnswerBadArgument = 3,  // an argument is not a number or above its bound; as "error": a bad line
    kAnswerNotIdle = 5,      // the command needs state 0
    kAnswerFailed = 6,       // the library function called reported failure
    kAnswerNoInstance = 8,   // the outside library gave no instance record
};

// The keys of the records.
constexpr char kKeyResult[] = "result";  // an answer to a command
constexpr char kKeyError[] = "error";    // a line that is no command
constexpr char kKeyInfo[] = "info";      // a report from another thread, by tag

// The tags of the "info" records.
constexpr char kTagEngineEvent[] = "QUR5201";       // an engine event: its JSON text
constexpr char kTagBootLoaderStatus[] = "QUR7302";  // the boot loader's status: a text, three numbers

// What split_command_line and parse_uint_token return.
enum : int {
    kParsed = 0,
    kMalformedLine = -3,  // the line does not split into tokens
    kTooManyTokens = -4,  // more than kMaxTokens
    kNotANumber = -3,     // the token is not a decimal or 0x number
    kAboveBound = -4,     // the number is above its bound, or wider than 32 bits
};

}  // namespace frontend
