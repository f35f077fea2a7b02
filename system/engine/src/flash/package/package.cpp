#include "flash/package/package.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include <ziparchive/zip_archive.h>

#include "base/download_words.h"
#include "base/json_text.h"
#include "base/text.h"
#include "flash/package/command_check.h"
#include "flash/package/package_file.h"
#include "flash/package/partition_json.h"
#include "flash/thread_state.h"
#include "flash/package/zip_entry.h"
#include "flash/package/zip_index.h"
#include "flash/package/zip_extract.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace {

struct ArchiveCloser {
    void operator()(ZipArchive* archive) const { CloseArchive(archive); }
};
using ArchivePtr = std::unique_ptr<ZipArchive, ArchiveCloser>;

// One per engine. Written only by the init and start jobs, which the host
// issues one at a time and never while a download runs.
struct PackageState {
    std::string path;
    uintptr_t address = 0;
    uint32_t size = 0;
    // The package's own bytes of the file at `path`, taken when it is opened
    // and kept until the download stops: a copy, so devices get what event 1
    // announced whatever becomes of the file meanwhile, and the zip library
    // never maps a file that someone else can truncate. Without room for a
    // copy, the file itself, read at offsets and checked before each
    // extraction. A start after that stop takes the file again, only if it
    // still holds the bytes the open announced.
    PackageFile file;
    // The bytes the last successful open announced (`announced`). Download
    // threads compare the file with them under `watch`, and a file found to
    // hold them under another identity leaves that identity here.
    PackageBytes origin;
    bool announced = false;
    std::mutex watch;
    ArchivePtr archive;
    Json::Value commands{Json::arrayValue};
    std::vector<PartitionRow> table;  // partition.bin of the opened package
    std::vector<void (*)()> releases;
};

// The zip library opens no larger archive.
constexpr uint64_t kLargestPackage = 0xFFFFFFFF;

// Partition geometry is 32-bit: no flash of a device holds more.
constexpr uint64_t kFlashCeiling = uint64_t(1) << 32;

// Set from a successful download start until the images are released: the
// devices of that download read the package and the command list.
std::atomic<bool> g_in_use{false};

// Set once a change of the package's file has been logged since the last load.
std::atomic<bool> g_change_logged{false};

PackageState& state() {
    static PackageState* s = new PackageState();  // outlives threads still ending at exit
    return *s;
}

// Takes the bytes of the file at the package's path; once an open has
// announced the package, only those same bytes. False after the line saying
// why.
bool take_file(PackageState& s) {
    s.file = PackageFile();
    PackageFile taken;
    switch (package_file_take(s.path, kLargestPackage, s.announced ? &s.origin : nullptr, taken)) {
    case PackageTake::Taken:
        break;
    case PackageTake::Other:
        printf("release package '%s' changed after it was opened: open it again to download it\n", s.path.c_str());
        return false;
    case PackageTake::Failed:
        return false;
    }
    s.file = std::move(taken);
    std::lock_guard<std::mutex> lock(s.watch);
    s.origin = s.file.bytes;
    return true;
}

// Before each extraction from a file read in place: it must still hold the
// bytes announced. False with the reason in `why`.
bool file_still_announced(PackageState& s, std::string& why) {
    if (!s.file.inPlace) return true;
    std::lock_guard<std::mutex> lock(s.watch);
    if (package_file_holds(s.file.fd.get(), s.origin)) return true;
    why = "release package '" + s.path + "' changed after it was opened";
    return false;
}

ArchivePtr open_archive(const PackageState& s) {
    ZipArchiveHandle handle = nullptr;
    int32_t rc;
    if (!s.path.empty()) {
        // The archive owns a descriptor of its own on the copy, or on the
        // index of the file read in place.
        std::string why;
        UniqueFd fd = s.file.inPlace
                          ? zip_index_of(s.file.fd.get(), static_cast<uint64_t>(s.file.bytes.identity.size), why)
                          : fd_duplicate(s.file.fd.get());
        if (!fd.valid()) {
            if (why.empty()) why = strerror(errno);
            printf("Unable to open '%s': %s\n", text_utf8_to_acp(s.path).c_str(), why.c_str());
            return nullptr;
        }
        rc = OpenArchiveFd(fd.release(), s.path.c_str(), &handle, true);
    } else if (s.address == 0) {
        // No block at all: let the library refuse an empty one rather than
        // read through a null pointer.
        static const uint8_t kNothing = 0;
        rc = OpenArchiveFromMemory(&kNothing, 0, s.path.c_str(), &handle);
    } else {
        rc = OpenArchiveFromMemory(reinterpret_cast<const void*>(s.address), s.size, s.path.c_str(),
                                   &handle);
    }
    ArchivePtr archive(handle);
    if (rc != 0) {
        archive.reset();
        printf("failed to open zip file '%s': address(%p), size(%d), %s\n", s.path.c_str(),
               reinterpret_cast<void*>(s.address), static_cast<int>(s.size), ErrorCodeString(rc));
        return nullptr;
    }
    return archive;
}

// The image checks of one command: entry present, "imageSize" set. The
// members looked up and absent are added as null, as hosts have always seen
// them.
bool annotate_command(ZipArchiveHandle archive, Json::Value& cmd) {
    std::string image = cmd["image"].asString();
    if (image.empty()) return true;
    const DownloadWord* word = download_word_named(cmd["command"].asString());
    if (word && word->image == WordImage::Output) return true;
    std::string entryName = image;
    const Json::Value& version = cmd["version-bootrom"];
    if (!version.isNull()) entryName = version.asString() + "/" + image;
    ZipEntry entry{};
    if (package_find_entry(archive, entryName, entry) != 0) {
        // Absent, or there and damaged (or compressed in a way no device load
        // could read): the line says which.
        printf("%s", zip_refusal_line(archive, entryName).c_str());
        return false;
    }
    cmd["imageSize"] = Json::UInt(entry.uncompressed_length);
    return true;
}

bool load_commands(PackageState& s) {
    uint64_t length = 0;
    std::unique_ptr<uint8_t[]> bytes = package_read_entry(s.archive.get(), "download.json", length);
    if (!bytes) {
        printf("release package '%s' has no download.json\n", s.path.c_str());
        return false;
    }
    std::string text(reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(length));
    bytes.reset();
    std::string error;
    s.commands = Json::Value(Json::arrayValue);
    Json::Value parsed;
    if (!json_parse(text, parsed, error)) {
        printf("Failed to parse download.json configuration: %s\n", error.c_str());
        return false;
    }
    // The list comes from the package: shapes the readers cannot take are
    // refused here rather than thrown later.
    if (!commands_check_shape(parsed) || !commands_check_upload_names(parsed)) return false;
    s.commands = std::move(parsed);
    for (Json::Value& cmd : s.commands)
        if (!annotate_command(s.archive.get(), cmd)) return false;
    return true;
}

// The open of package_open once the state holds the package; false after
// the line saying why.
bool open_package(PackageState& s, Json::Value& result) {
    if (!package_load()) return false;

    uint64_t length = 0;
    std::unique_ptr<uint8_t[]> table = package_read_entry(s.archive.get(), "partition.bin", length);
    s.archive.reset();  // the download start opens it again
    if (!table) {
        printf("release package '%s' has no partition.bin\n", s.path.c_str());
        return false;
    }
    std::string text;
    int rc = partition_table_to_json(table.get(), static_cast<size_t>(length), text);
    if (rc == 0) partition_table_rows(table.get(), static_cast<size_t>(length), s.table);
    table.reset();
    if (rc != 0) {
        printf("Failed to parse partition.bin\n");
        return false;
    }
    Json::Value partitions;
    std::string error;
    if (!json_parse(text, partitions, error)) {
        printf("Failed to parse partition.bin configuration: %s\n", error.c_str());
        return false;
    }
    result["commands"] = s.commands;
    result["partitions"] = partitions;
    return true;
}

}  // namespace

bool package_load() {
    PackageState& s = state();
    s.archive.reset();
    g_change_logged.store(false, std::memory_order_relaxed);
    // The open takes its copy here, and so does a start after a stop (or
    // after an open that failed).
    if (!s.path.empty() && !s.file.fd.valid() && !take_file(s)) return false;
    s.archive = open_archive(s);
    if (!s.archive) return false;
    bool ok = false;
    try {
        ok = load_commands(s);
    } catch (const std::exception& e) {
        printf("Failed to read download.json: %s\n", e.what());
        ok = false;
    }
    if (!ok) s.archive.reset();
    if (ok) package_note_change();
    return ok;
}

std::unique_ptr<uint8_t[]> package_read_entry(ZipArchiveHandle archive, const std::string& name,
                                              uint64_t& size) {
    size = 0;
    ZipEntry entry{};
    if (archive == nullptr || package_find_entry(archive, name, entry) != 0) {
        fprintf(stderr, "%s", zip_refusal_line(archive, name).c_str());
        return nullptr;
    }
    uint32_t length = entry.uncompressed_length;
    size = length;
    package_log_extracting(name, length);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[length ? length : 1]);
    if (!buffer) {
        fprintf(stderr, "failed to allocate %lld bytes for '%s'\n", static_cast<long long>(size),
                name.c_str());
        return nullptr;
    }
    std::string why;
    if (!package_extract_to_memory(archive, entry, buffer.get(), length, why)) {
        fprintf(stderr, "failed to extract '%s': %s\n", name.c_str(), why.c_str());
        return nullptr;
    }
    return buffer;
}

void package_log_extracting(const std::string& name, uint32_t length) {
    if (length < 1024)
        fprintf(stderr, "extracting %s (%u Bytes)...\n", name.c_str(), length);
    else if (length < 1048576)
        fprintf(stderr, "extracting %s (%u KB)...\n", name.c_str(), length >> 10);
    else
        fprintf(stderr, "extracting %s (%u MB)...\n", name.c_str(), length >> 20);
}

bool package_open(const std::string& path, uintptr_t address, uint32_t size, Json::Value& result) {
    download_thread_state().connection = 0;
    if (package_in_use()) {
        printf("download engine is running, release package not opened\n");
        return false;
    }
    PackageState& s = state();
    s.table.clear();
    s.file = PackageFile();
    s.announced = false;
    s.path = path;
    s.address = address;
    s.size = size;
    s.announced = open_package(s, result);
    if (!s.announced) s.file = PackageFile();  // a package that failed is not kept
    return s.announced;
}

void package_release_images() {
    PackageState& s = state();
    for (void (*release)() : s.releases) release();
    s.commands = Json::Value(Json::arrayValue);
    s.archive.reset();
    s.file = PackageFile();
    g_in_use.store(false, std::memory_order_release);
}

void package_mark_in_use() { g_in_use.store(true, std::memory_order_release); }

bool package_in_use() { return g_in_use.load(std::memory_order_acquire); }

ZipArchiveHandle package_archive() { return state().archive.get(); }

const Json::Value& package_commands() { return state().commands; }

Json::Value& package_commands_mutable() { return state().commands; }

uint64_t package_partition_capacity(const std::string& partition) {
    const std::vector<PartitionRow>& rows = state().table;
    for (const PartitionRow& row : rows)
        if (!partition.empty() && row.name == partition && row.size > 0) return row.size;
    uint64_t flashes = 0;
    for (const PartitionRow& row : rows) {
        if (row.type == "group" && row.size > 0) return row.size;
        if (row.type == "flash") flashes += row.size;
    }
    return flashes > 0 ? flashes : kFlashCeiling;
}

void package_on_release(void (*release)()) {
    std::vector<void (*)()>& releases = state().releases;
    if (std::find(releases.begin(), releases.end(), release) == releases.end()) releases.push_back(release);
}

int32_t package_find_entry(ZipArchiveHandle archive, const std::string& name, ZipEntry& entry) {
    const PackageState& s = state();
    ZipBytes bytes;
    if (archive == s.archive.get() && s.path.empty()) {
        bytes.memory = reinterpret_cast<const uint8_t*>(s.address);
        bytes.size = s.size;
    } else if (archive == s.archive.get()) {
        bytes.fd = s.file.fd.get();
    } else {
        bytes.fd = GetFileDescriptor(archive);
    }
    return zip_find_entry(archive, bytes, name, entry);
}

void package_note_change() {
    PackageState& s = state();
    // A file read in place is checked before each extraction instead.
    if (s.path.empty() || !s.file.fd.valid() || s.file.inPlace) return;
    if (g_change_logged.load()) return;
    {
        std::lock_guard<std::mutex> lock(s.watch);
        UniqueFd now = fd_open_read(s.path, true);  // whatever is there now: a FIFO must not stall
        if (now.valid() && package_file_holds(now.get(), s.origin)) return;
    }
    if (g_change_logged.exchange(true)) return;
    printf("release package '%s' changed after it was opened: devices get the package as it was opened\n",
           s.path.c_str());
}

bool package_extract_to_fd(ZipArchiveHandle archive, ZipEntry& entry, int fd, std::string& why) {
    PackageState& s = state();
    if (archive != s.archive.get()) return zip_extract_to_fd(archive, entry, fd, why);
    if (!file_still_announced(s, why)) return false;
    return zip_extract_to_fd(archive, entry, fd, why, s.file.inPlace ? s.file.fd.get() : -1);
}

bool package_extract_to_memory(ZipArchiveHandle archive, ZipEntry& entry, uint8_t* out, size_t size,
                               std::string& why) {
    PackageState& s = state();
    if (archive != s.archive.get()) return zip_extract_to_memory(archive, entry, out, size, why);
    if (!file_still_announced(s, why)) return false;
    return zip_extract_to_memory(archive, entry, out, size, why, s.file.inPlace ? s.file.fd.get() : -1);
}
