#include "flash/script/script_runner.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include <android-base/parsenetaddress.h>
#include <json/json.h>

#include "flash/client_util.h"
#include "flash/package/package.h"
#include "flash/script/actions.h"
#include "flash/script/device_script.h"
#include "flash/script/script_commands.h"
#include "flash/thread_state.h"

namespace {

constexpr int kDefaultPort = 5554;
constexpr int32_t kLinkTimeoutUnitMs = 1500;  // times the thread's multiplier
constexpr size_t kVariableSize = 65;

struct Target {
    bool tcp = false;
    std::string host;
    int port = kDefaultPort;
};

// The transport and address of `text` ("udp:" or "tcp:", then the address;
// whether sparse data goes unacknowledged is the port kind's, not the
// target's). False after its message.
bool parse_target(const char* text, Target& target) {
    std::string rest = text ? text : "";
    if (rest.compare(0, 4, "tcp:") == 0) {
        target.tcp = true;
    } else if (rest.compare(0, 4, "udp:") != 0) {
        // Every target the engine builds names a transport.
        fprintf(stderr, "error: no transport in target '%s'\n", text ? text : "");
        return false;
    }
    rest.erase(0, 4);
    std::string error;
    target.port = kDefaultPort;
    if (!android::base::ParseNetAddress(rest, &target.host, &target.port, nullptr, &error)) {
        fprintf(stderr, "error: Invalid network address '%s': %s\n", rest.c_str(), error.c_str());
        return false;
    }
    return true;
}

int32_t multiplied_timeout() {
    return static_cast<int32_t>(download_thread_state().multiplier) * kLinkTimeoutUnitMs;
}

// The boot ROM's version (which picks the "boot" and "call" images) and its
// platform (silicon, or a native model, is timed at one time-out unit, any
// other keeps the transport's multiplier); false when a query failed.
bool read_bootrom_info(Transport& transport) {
    char version[kVariableSize] = {};
    char platform[kVariableSize] = {};
    action_add_notice("processing command [get bootrom info]");
    action_add_variable_query("version-bootrom", version, sizeof version);
    action_add_variable_query("platform", platform, sizeof platform);
    if (action_run_all(transport) != 0) return false;
    DownloadThreadState& st = download_thread_state();
    st.bootromVersion.assign(version, strnlen(version, sizeof version));
    std::string name(platform, strnlen(platform, sizeof platform));
    // Said once, so that a host's record of the device can name its boot ROM.
    fprintf(stderr, "bootrom info: version-bootrom '%s', platform '%s'\n", st.bootromVersion.c_str(), name.c_str());
    if (name == "SILICON" || name == "NATIVE") st.multiplier = 1;
    return true;
}

// One command of the list, run by its row's handler: kCommandOk goes on,
// anything else ends the script with it.
int run_command(Transport& transport, const Json::Value& cmd) {
    std::string word = command_text(cmd, "command");
    const ScriptCommand* command = script_command_named(word);
    if (!command) {
        fprintf(stderr, "processing command [%s] failed (unkown command)\n", word.c_str());
        return kCommandFailed;
    }
    CommandRun run{transport, cmd, *command};
    return command->run(run);
}

// Every command in order, then the wait for the device to complete.
int run_commands(Transport& transport) {
    const Json::Value& list = package_commands();
    // Once only reboots remain, every image is written and the result stands:
    // neither their outcome nor that of "complete" changes it.
    Json::ArrayIndex written = list.size();
    while (written > 0 && command_text(list[written - 1], "command") == "reboot") --written;
    bool rebooted = false;  // the last command was a reboot
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        if (i == written) script_result_stands();
        const Json::Value cmd = list[i];  // a copy: the list is shared by every device
        int rc = run_command(transport, cmd);
        if (rc != kCommandOk) return rc;
        rebooted = command_text(cmd, "command") == "reboot";
    }
    if (written == list.size()) script_result_stands();
    QueuedAction& complete = action_add(ACTION_COMMAND, "complete");
    complete.message = "waiting for all operations to complete";
    // A device told to reboot is gone before it can answer: that failure is
    // expected, not a FAILED line of a device that succeeded.
    if (rebooted) complete.callback = action_print_after_reboot;
    action_run_all(transport);  // its outcome does not change the result
    return kCommandOk;
}

// The script of one device: its target read, its transport opened, the boot
// ROM asked who it is, the link's time-out set for it, then every command
// and the finish. A fatal condition (an image of the wrong shape, a sparse
// failure) ends the commands as failed and still runs the finish.
int run_script(const char* target, ScriptTransportOpener open) {
    DownloadThreadState& st = download_thread_state();
    double started = now_seconds();
    Target where;
    if (!parse_target(target, where)) return kCommandFailed;
    std::string error;
    std::unique_ptr<Transport> transport = open(where.tcp, where.host, where.port, error);
    if (!transport) {
        fprintf(stderr, "error: %s\n", error.c_str());
        return kCommandFailed;
    }
    bool informed = fatal_contain([&] { return read_bootrom_info(*transport); }, false);
    if (!informed) {
        action_queue_clear();
        return kCommandFailed;
    }
    script_set_link_timeout(multiplied_timeout());

    int result = fatal_contain(
        [&] {
            try {
                return run_commands(*transport);
            } catch (const std::exception& e) {  // a member of a shape no reader takes
                fprintf(stderr, "error: %s\n", e.what());
                return kCommandFailed;
            }
        },
        kCommandFailed);
    action_queue_clear();  // actions of a command that ended before its run

    fprintf(stderr, "all finished. total time: %.3fs\n", now_seconds() - started);
    script_set_link_timeout(multiplied_timeout());
    st.connection = 0;
    return result;
}

}  // namespace

int device_run_script_with(const char* target, PortKind kind, uint32_t connectionId, uint16_t localPort,
                           ScriptTransportOpener open) {
    DownloadThreadState& st = download_thread_state();
    try {
        st.connection = connectionId;
        st.localPort = localPort;
        st.portKind = kind;
        return run_script(target, open);
    } catch (...) {
        // Nothing leaves a download thread's script.
        action_queue_clear();
        st.connection = 0;
        return kCommandFailed;
    }
}

int device_run_script(const char* target, PortKind kind, uint32_t connectionId, uint16_t localPort) {
    return device_run_script_with(target, kind, connectionId, localPort, &script_open_transport);
}
