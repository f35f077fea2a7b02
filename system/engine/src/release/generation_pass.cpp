#include "release/generation_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "base/json_text.h"
#include "platform/fd_io.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"
#include "release/command_checks.h"
#include "release/config_dir.h"
#include "release/device_image.h"
#include "release/download_commands.h"
#include "release/image_factory.h"
#include "release/package_proof.h"
#include "release/package_writer.h"
#include "release/partition_layout.h"

namespace {

constexpr size_t kBlock = 4096;

void print_using(const Json::Value& image, const char* indent) {
    printf("%sUsing already opened/generated image \"%s\" with id \"%s\" ...\n", indent,
           image["image"].asString().c_str(), image["name"].asString().c_str());
}

// The image of a group child: the first flash command into the partition
// whose image id has an entry.
const Json::Value* child_image(const Release& release, const std::string& partition) {
    const Json::Value& commands = release.description["commands"];
    if (!commands.isArray()) return nullptr;
    for (const Json::Value& c : commands) {
        if (!c.isObject() || c["command"].asString() != "flash" || c["partition"].asString() != partition) continue;
        if (const Json::Value* image = release_image_entry(release, c["name"].asString())) return image;
    }
    return nullptr;
}

bool copy_range(int from, uint64_t offset, int to, uint64_t size) {
    std::vector<uint8_t> buffer(64 * 1024);
    for (uint64_t done = 0; done < size;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, buffer.size()));
        int64_t n = fd_read_at(from, offset + done, buffer.data(), want);
        if (n <= 0) return false;
        if (!fd_write_all(to, buffer.data(), static_cast<size_t>(n))) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

bool write_pattern(int fd, const uint8_t pattern[4], uint64_t count) {
    std::vector<uint8_t> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = pattern[i % 4];
    while (count > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, kBlock));
        if (!fd_write_all(fd, block.data(), n)) return false;
        count -= n;
    }
    return true;
}

bool write_repeated(int fd, uint8_t value, uint64_t count) {
    const uint8_t pattern[4] = {value, value, value, value};
    return write_pattern(fd, pattern, count);
}

// One group image of a fota entry being assembled. Every child lands at its
// partition's offset within the group, so the file is written in place.
struct Group {
    UniqueFd fd;
    std::string name;
    uint64_t start = 0, size = 0;  // the group partition's start and size in its flash
    uint64_t end = 0;              // end of the last child's bytes and zero padding
    int erased = -1;               // the erased value of the group's flash; -1 when its file gives none
    std::string flash;             // that flash's config name
};

// Writes `count` bytes of the flash's erased value: bytes no image fills.
bool write_erased(Group& group, const std::string& child, uint64_t count) {
    if (count == 0) return true;
    // Defensive: the resolution refuses a fota group on a flash whose file
    // gives no erased value.
    if (group.erased < 0) {
        printf("error: group image \"%s\" holds bytes no image fills (before or in partition \"%s\"), which a "
               "device holds erased, but flash config \"%s\" gives no \"erasedValue\": add it.\n",
               group.name.c_str(), child.c_str(), group.flash.c_str());
        return false;
    }
    return write_repeated(group.fd.get(), static_cast<uint8_t>(group.erased), count);
}

// Registers the finished group image as an image of its own. The file ends
// with the last child's zero padding: nothing of the erased fill after it.
int complete_group(Release& release, Json::Value& entry, Group& group) {
    if (!fd_truncate(group.fd.get(), group.end)) return -1;
    const std::string name = entry["partition"].asString();
    GroupImage image;
    image.entry["name"] = name;
    image.entry["image"] = name + ".img";
    image.entry["format"] = "raw";
    image.entry["io"] = "out";
    image.file = ImageFile{std::move(group.fd), group.end};
    release.groups.push_back(std::move(image));
    printf("    Done.\n");
    return 0;
}

// Puts one child's image at its partition's offset as a device holds it once
// flashed, erased-value fill before it back to the previous child. A plain
// image is followed by zero padding to a 4096-byte boundary (never past the
// child's partition), as a device writes it in whole blocks; a sparse image
// is expanded, its don't-care blocks the erased value.
int add_child(const Release& release, const LayoutRow& part, const Json::Value& image, Group& group) {
    print_using(image, "      ");
    const std::string& child = part.name;
    const ImageFile* file = release_image_file(release, image["name"].asString());
    if (!file) {
        printf("error: image \"%s\" is not open.\n", image["name"].asString().c_str());
        return -1;
    }
    const uint64_t start = part.start, size = part.size;
    std::vector<SparseRun> runs;
    std::string why;
    if (!release_expanded_runs(file->fd.get(), file->size, size, runs, why)) {
        printf("error: image \"%s\" of partition \"%s\" in group \"%s\" is a sparse image a device cannot take: "
               "%s.\n",
               image["name"].asString().c_str(), child.c_str(), group.name.c_str(), why.c_str());
        return -1;
    }
    const bool sparse = sparse_image_has_magic(file->fd.get());
    const uint64_t n = runs.empty() ? 0 : runs.back().at + runs.back().length;
    if (start < group.start || size > group.size || start - group.start > group.size - size) {
        printf("error: partition \"%s\" lies outside its group \"%s\".\n", child.c_str(), group.name.c_str());
        return -1;
    }
    const uint64_t offset = start - group.start;
    if (offset < group.end) {
        printf("error: partition \"%s\" overlaps an earlier image of group \"%s\".\n", child.c_str(),
               group.name.c_str());
        return -1;
    }
    if (n > size) {
        printf("error: image \"%s\" (%llu bytes) does not fit partition \"%s\" (%llu bytes) of group \"%s\".\n",
               image["name"].asString().c_str(), static_cast<unsigned long long>(n), child.c_str(),
               static_cast<unsigned long long>(size), group.name.c_str());
        return -1;
    }
    const uint64_t pad = sparse ? 0 : std::min<uint64_t>((n + kBlock - 1) / kBlock * kBlock, size) - n;
    if (!fd_seek(group.fd.get(), group.end) || !write_erased(group, child, offset - group.end)) return -1;
    bool written = true;
    for (const SparseRun& run : runs) {
        if (run.kind == SparseRun::Data)
            written = copy_range(file->fd.get(), run.offset, group.fd.get(), run.length);
        else if (run.kind == SparseRun::Fill)
            written = write_pattern(group.fd.get(), run.fill, run.length);
        else if (!write_erased(group, child, run.length))
            return -1;
        if (!written) break;
    }
    if (!written || !write_repeated(group.fd.get(), 0, pad)) {
        printf("error: writing image \"%s\" into the group image \"%s\" failed.\n", image["name"].asString().c_str(),
               group.name.c_str());
        return -1;
    }
    group.end = offset + n + pad;
    printf("      Done.\n");
    return 0;
}

int fota_entry(Release& release, const std::vector<LayoutRow>& list, Json::Value& entry) {
    bool found = false;
    int64_t depth = 0;
    int erased = -1;
    std::string flash_config;
    Group group;
    const std::string wanted = entry["partition"].asString();
    for (const LayoutRow& p : list) {
        const std::string& name = p.name;
        if (p.format == "flash") {
            if (const Json::Value* flash = json_find_by(release.description["flashes"], "name", name)) {
                // Read as the resolution reads it (release_check_flash), which
                // refused a value that does not read.
                const Json::Value& value = (*flash)["flash"]["erasedValue"];
                uint64_t read = 0;
                const bool given = !value.isNull() && release_read_number(value, 0xFFFFFFFFu, read).empty();
                erased = given ? static_cast<uint8_t>(read) : -1;
                flash_config = (*flash)["flash"]["name"].asString();
            }
        }
        if (!found) {
            if (name != wanted) continue;
            found = true;
            entry["start"] = Json::UInt64(p.vstart);
            if (p.format != "part") {
                const Json::Value* image = ptable_flashed_image(release, name);
                if (!image) {
                    // A flash command whose image id has no entry is an error.
                    for (const Json::Value& c : release.description["commands"])
                        if (c["command"].asString() == "flash" && c["partition"].asString() == name) return -1;
                    return 0;
                }
                entry["image"] = (*image)["image"].asString();
                print_using(*image, "    ");
                printf("    Done.\n");
                return 0;
            }
            entry["image"] = wanted + ".img";
            depth = p.depth;
            group.name = wanted;
            group.start = p.start;
            group.size = p.size;
            group.erased = erased;
            group.flash = flash_config;
            group.fd = release_open_scratch();
            if (!group.fd.valid()) return -1;
            printf("    Generating group image \"%s\" with id \"%s\" ...\n", entry["image"].asString().c_str(),
                   wanted.c_str());
            continue;
        }
        // The group holds every entry below it, at any depth: a child that
        // nothing fills (a leaf or a nested part) is only skipped, its space
        // erased-value fill when a later child follows.
        if (p.depth <= depth) return complete_group(release, entry, group);
        const Json::Value* image = child_image(release, name);
        if (image && add_child(release, p, *image, group) != 0) return -1;
    }
    return group.fd.valid() ? complete_group(release, entry, group) : 0;
}

int release_generate_fota_images(Release& release) {
    printf("  Generating fota images ...\n");
    Json::Value& fota = release.description["fota"];
    if (!fota.isArray()) {
        printf("error: fota list is not an array.\n");
        return -1;
    }
    const std::vector<LayoutRow>* list = ptable_flat_list(release, "generating the fota images");
    if (!list) return -1;
    for (Json::Value& entry : fota)
        if (fota_entry(release, *list, entry) != 0) return -1;
    printf("  Done.\n");
    return 0;
}

bool is_ubi_output(const Release& release, const std::string& id) {
    const Json::Value* image = json_find_by(release.description["images"], "name", id);
    return image && (*image)["io"].asString() == "out" && (*image)["format"].asString() == "ubi";
}

// Every image the commands name, opened or generated in the commands' order,
// with the partitions laid out between them; then the fota group images.
int make_images(Release& release) {
    printf("Processing all images needed ...\n");
    std::vector<std::string> ids;
    bool partition = false, bootloader = false, fwcerts = false;
    for (const Json::Value& c : release.description["commands"]) {
        if (c["type"].asString() != "image") continue;
        const std::string id = c["name"].asString();
        if (id == "partition") partition = true;
        else if (id == "bootloader") bootloader = true;
        else if (id == "fwcerts") fwcerts = true;
        else ids.push_back(id);
    }
    if (partition && release_check_partition_image(release) != 0) return -1;
    // UBI images look their flash up in the laid-out partitions, so with a
    // layout they are generated right after it.
    std::vector<std::string> deferred;
    for (const std::string& id : ids) {
        if (partition && is_ubi_output(release, id)) {
            deferred.push_back(id);
            continue;
        }
        if (image_open_or_generate(id, release, 1) != 0) return -1;
    }
    if (partition && (ptable_build_group(release) != 0 || release_check_flash_commands(release) != 0)) return -1;
    for (const std::string& id : deferred)
        if (image_open_or_generate(id, release, 1) != 0) return -1;
    if (fwcerts && image_open_or_generate("fwcerts", release, 1) != 0) return -1;
    if (partition && image_open_or_generate("partition", release, 1) != 0) return -1;
    if (bootloader && image_open_or_generate("bootloader", release, 1) != 0) return -1;
    if (release_check_erased_before_flash(release) != 0) return -1;
    if (!release.description["fota"].isNull() && release_generate_fota_images(release) != 0) return -1;
    printf("Done.\n");
    return 0;
}

// The package is written beside the output under a name of its own and
// takes the output's name, in one rename, only once its check passed: a
// package that fails it is never left behind, and an older package at the
// output stays. The check reads that file and the configuration, nothing of
// `release`.
int write_checked_package(const Release& release, const ReleaseConfig& config, const std::string& output) {
    // What an earlier release of this output left when it was killed goes
    // (an earlier build's writer also made "<temporary>.XXXXXX" beside its
    // temporary); the lock keeps this release's own files from another's
    // sweep.
    std::vector<std::string> stale;
    const UniqueFd held = temp_file_sweep_and_hold(output + ".check.", stale);
    for (const std::string& path : stale)
        printf("Removed \"%s\", left by a release of this output that was stopped.\n", path.c_str());
    std::string pending;
    {
        UniqueFd made = temp_file_create_named(output + ".check.", pending);
        if (!made.valid()) {
            fprintf(stderr, "create file \"%s\" failed\n", output.c_str());
            return -1;
        }
        // It becomes the output: the permissions of a file made now.
        temp_file_set_creation_mode(made.get());
        // Closed before the writer opens its scratch files, whose descriptor
        // numbers order the package's entries.
    }
    struct Remove {
        std::string path;
        ~Remove() {
            if (!path.empty()) temp_file_remove(path);
        }
    } remove{pending};
    if (release_write_package(release, pending) != 0 || release_prove_package(config, pending) != 0) return -1;
    if (rename(pending.c_str(), output.c_str()) != 0) {
        fprintf(stderr, "create file \"%s\" failed\n", output.c_str());
        return -1;
    }
    remove.path.clear();
    return 0;
}

int generate(Release& release, const ReleaseConfig& config, const std::string& output) {
    if (make_images(release) != 0) return -1;
    if (release_compute_weights(release) != 0) return -1;
    if (release_build_download_commands(release) != 0) return -1;
    if (release_check_package_table(release) != 0) return -1;
    if (write_checked_package(release, config, output) != 0) return -1;
    printf("Release package generated successfully!\n");
    return 0;
}

}  // namespace

int release_generate(const ReleaseConfig& config, const std::string& output) {
    try {
        Release release(config);
        return generate(release, config, output);
    } catch (const std::exception& e) {
        printf("error: malformed release description: %s\n", e.what());
        return -1;
    }
}
