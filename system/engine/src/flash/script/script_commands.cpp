#include "flash/script/script_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_capture.h"
#include "flash/client_util.h"
#include "flash/package/command_check.h"
#include "flash/package/package.h"
#include "flash/package/sparse_crc_stream.h"
#include "flash/requests/download_limit.h"
#include "flash/requests/fastboot.h"
#include "flash/script/actions.h"
#include "flash/script/flash_upload.h"
#include "flash/script/requirements.h"
#include "flash/script/upload_places.h"
#include "flash/thread_state.h"
#include "link/ethos_link.h"
#include "platform/random_bytes.h"

namespace {

constexpr int32_t kBootTimeoutMs = 1000;
constexpr size_t kRequirementLineMax = 1023;
constexpr size_t kFuseRandomAt = 32;
constexpr size_t kFuseRandomSize = 32;

int run_or(Transport& transport, int failure) {
    return action_run_all(transport) == 0 ? kCommandOk : failure;
}

// The image of the command, loaded as its row says within the device's
// download limit (asked anew for each image); false (the command's result is
// then kCommandImageFailed) after "cannot load". A "flash" image is bounded
// by the `capacity` of its target.
bool load_command_image(CommandRun& run, const std::string& image, LoadedImage& loaded, uint64_t capacity = 0) {
    ImageRequest request;
    request.command = run.command.name;
    request.image = image;
    request.kind = run.command.image;
    request.capacity = capacity;
    std::string why;
    request.limit = device_download_limit(run.transport, why);
    if (request.limit >= 0 && image_cache_load(request, loaded, why)) return true;
    printf("cannot load '%s': %s\n", image.c_str(), why.c_str());
    return false;
}

// The image of a "boot" or "call" for this device's boot ROM, queued to be
// sent and verified. False when nothing more is to be done, with the
// command's `result`: kCommandOk for a command of another boot ROM (skipped
// silently), kCommandImageFailed when the image cannot be loaded.
bool queue_verified_image(CommandRun& run, int& result) {
    std::string version = command_text(run.cmd, "version-bootrom");
    std::string image = command_text(run.cmd, "image");
    if (!version.empty()) {
        result = kCommandOk;
        if (version != download_thread_state().bootromVersion) return false;
        image = version + "/" + image;
    }
    action_add_notice(format_text("processing command [%s %s]", run.command.name, image.c_str()).c_str());
    LoadedImage loaded;
    result = kCommandImageFailed;
    if (!load_command_image(run, image, loaded)) return false;
    action_add_download_file(image.c_str(), loaded.fd, static_cast<uint32_t>(loaded.size));
    action_add_command("verify", "verifying");
    return true;
}

int run_boot(CommandRun& run) {
    int result = kCommandOk;
    if (!queue_verified_image(run, result)) return result;
    if (action_run_all(run.transport) != 0) return kCommandImageFailed;
    script_set_link_timeout(kBootTimeoutMs);
    action_add_command("boot", "booting");
    return run_or(run.transport, kCommandFailed);
}

int run_call(CommandRun& run) {
    int result = kCommandOk;
    if (!queue_verified_image(run, result)) return result;
    action_add_command("call", "calling");
    return run_or(run.transport, kCommandFailed);
}

int run_partition(CommandRun& run) {
    std::string image = command_text(run.cmd, "image");
    action_add_notice(format_text("processing command [partition %s]", image.c_str()).c_str());
    LoadedImage loaded;
    if (!load_command_image(run, image, loaded)) return kCommandImageFailed;
    action_add_download_file(image.c_str(), loaded.fd, static_cast<uint32_t>(loaded.size));
    action_add_command("partition", "setting partition");
    return run_or(run.transport, kCommandFailed);
}

int run_flash(CommandRun& run) {
    std::string partition = command_text(run.cmd, "partition");
    std::string image = command_text(run.cmd, "image");
    action_add_notice(format_text("processing command [flash %s %s]", partition.c_str(), image.c_str()).c_str());
    LoadedImage loaded;
    if (!load_command_image(run, image, loaded, package_partition_capacity(partition))) return kCommandImageFailed;
    // File systems that the device keeps in a structured form are erased first;
    // without an answer the flash goes ahead as it is.
    std::string type;
    if (fastboot_read_variable(run.transport, ("partition-type:" + partition).c_str(), type) &&
        (type == "ext4" || type == "ubi"))
        action_add_erase(partition.c_str());
    size_t total = 0;
    while (loaded.pieces[total]) ++total;
    for (size_t i = 0; i < total; ++i) {
        int64_t length = sparse_crc_length(loaded.pieces[i]);
        action_add_sparse_piece(partition.c_str(), loaded.pieces[i], static_cast<uint32_t>(length), i + 1,
                                total);
    }
    return run_or(run.transport, kCommandFailed);
}

int run_fuse(CommandRun& run) {
    std::string image = command_text(run.cmd, "image");
    action_add_notice(format_text("processing command [fuse %s]", image.c_str()).c_str());
    LoadedImage loaded;
    if (!load_command_image(run, image, loaded)) return kCommandImageFailed;
    // The random part lies at 32..63; a shorter image has no room for it.
    if (loaded.size < static_cast<int64_t>(kFuseRandomAt + kFuseRandomSize) || loaded.size > UINT32_MAX) {
        fprintf(stderr, "error: fuse image '%s' has %lld bytes\n", image.c_str(),
                static_cast<long long>(loaded.size));
        return kCommandFailed;
    }
    void* copy = malloc(static_cast<size_t>(loaded.size));
    if (!copy) fatal_error("out of memory");
    memcpy(copy, loaded.bytes, static_cast<size_t>(loaded.size));
    if (!random_fill(static_cast<uint8_t*>(copy) + kFuseRandomAt, kFuseRandomSize)) {
        int err = errno;
        free(copy);
        fprintf(stderr, "error: no random bytes for the fuse image: %s\n", strerror(err));
        return kCommandFailed;
    }
    action_add_download_memory(image.c_str(), copy, static_cast<uint32_t>(loaded.size));
    action_add_command("fuse", "programming fuse blocks");
    return run_or(run.transport, kCommandFailed);
}

int run_erase(CommandRun& run) {
    std::string partition = command_text(run.cmd, "partition");
    action_add_notice(format_text("processing command [erase %s]", partition.c_str()).c_str());
    action_add_erase(partition.c_str());
    return run_or(run.transport, kCommandFailed);
}

int run_reboot(CommandRun& run) {
    action_add_notice("processing command [reboot]");
    action_add_reboot();
    action_run_all(run.transport);  // a refused reboot does not end the script
    return kCommandOk;
}

int run_progress(CommandRun& run) {
    std::string name = command_text(run.cmd, "name");
    uint32_t value = run.cmd["value"].isNull() ? 0 : run.cmd["value"].asUInt();
    action_add_notice(format_text("processing command [progress %s %u]", name.c_str(), value).c_str());
    action_add_command(format_text("progress:%08x", value).c_str(), "setting total progress");
    return run_or(run.transport, kCommandFailed);
}

// "require" and "reject".
int run_requirement(CommandRun& run) {
    std::string name = command_text(run.cmd, "name");
    std::string value = command_text(run.cmd, "value");
    action_add_notice(
        format_text("processing command [%s %s %s]", run.command.name, name.c_str(), value.c_str()).c_str());
    std::string line = std::string(run.command.name) + " " + name + "=" + value;
    // The line is bounded like the device's own; a longer one is refused,
    // not cut into a different requirement.
    if (line.size() > kRequirementLineMax) {
        fprintf(stderr, "error: requirement of %zu characters is too long\n", line.size());
        return kCommandFailed;
    }
    if (!queue_requirement_line(line)) return kCommandFailed;
    return run_or(run.transport, kCommandFailed);
}

int run_upload(CommandRun& run) {
    std::string partition = command_text(run.cmd, "partition");
    std::string image = command_text(run.cmd, "image");
    // Both become file names under upload/ (the dump, and a flash's stage files).
    for (const std::string* name : {&image, &partition})
        if (!upload_name_ok(*name)) {
            fprintf(stderr, "error: upload of '%s' to '%s': '%s' cannot name a file in upload/\n",
                    partition.c_str(), image.c_str(), name->c_str());
            return kCommandFailed;
        }
    // Nothing is read from the device without a place to keep it.
    const LogDeviceTag& device = log_capture_thread_tag();
    std::string dir;
    if (!upload_place_for(device.location.empty() ? device.path : device.location, dir)) return kCommandFailed;
    std::string path = dir + image;
    action_add_notice(format_text("processing command [upload %s %s]", partition.c_str(), path.c_str()).c_str());
    int rc = upload_partition(run.transport, partition, path, dir);
    if (rc != 0) return rc;
    return run_or(run.transport, kCommandFailed);
}

// The commands a download runs, one for each row of download_words().
const ScriptCommand kCommands[] = {
    // name        its image from the package  handler
    {"boot",       ImageKind::File,            run_boot},
    {"call",       ImageKind::File,            run_call},
    {"partition",  ImageKind::PartitionTable,  run_partition},
    {"flash",      ImageKind::Sparse,          run_flash},
    {"fuse",       ImageKind::Memory,          run_fuse},
    {"erase",      ImageKind::None,            run_erase},
    {"reboot",     ImageKind::None,            run_reboot},
    {"progress",   ImageKind::None,            run_progress},
    {"require",    ImageKind::None,            run_requirement},
    {"reject",     ImageKind::None,            run_requirement},
    {"upload",     ImageKind::None,            run_upload},
};

}  // namespace

ScriptCommandList script_commands() { return {kCommands, sizeof kCommands / sizeof kCommands[0]}; }

const ScriptCommand* script_command_named(const std::string& name) {
    for (const ScriptCommand& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

std::string command_text(const Json::Value& cmd, const char* key) {
    const Json::Value& v = cmd[key];
    return v.isNull() ? std::string() : v.asString();
}

void script_set_link_timeout(int32_t milliseconds) {
    ethos_link_set_timeout(download_thread_state().connection, milliseconds);
}

void script_result_stands() { ethos_link_result_stands(download_thread_state().connection); }
