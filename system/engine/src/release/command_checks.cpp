/*
 * Checks a release's description and opened images against its partition layout, each check
 * printing one error line and returning -1 at the first problem found, 0 otherwise. The flash and
 * erase checks walk the "commands" array, keep only words whose download-word row writes a
 * partition, and resolve each named partition to a layout row and the flash it lies on. The flash
 * check collects the image-writing commands and compares every pair of them. The erase check
 * remembers erasing commands in command order, so a flash can only rely on an erase that comes
 * before it. The package-table check first scans the download and "fota" lists, then the opened
 * images.
 */
#include "release/command_checks.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/download_words.h"
#include "base/json_text.h"
#include "release/device_image.h"
#include "release/partition_layout.h"

namespace {

// A command that writes a partition, with the layout row it resolves to and the flash that row
// lies on; command and row point into the release and its layout, so a Written is used only while
// both are alive.
struct Written {
    const Json::Value* command;
    const LayoutRow* row;
    std::string flash;  // empty for the root, which spans every flash
};

// Same row, or either side the root (empty flash), always clashes; rows on different flashes never
// do; otherwise the half-open ranges [start, start+size) are compared, e.g. rows 0x0 size 0x100000
// and 0x100000 size 0x100000 touch but do not overlap.
bool overlap(const Written& a, const Written& b) {
    if (a.row == b.row || a.flash.empty() || b.flash.empty()) return true;
    if (a.flash != b.flash) return false;
    return a.row->start < b.row->start + b.row->size && b.row->start < a.row->start + a.row->size;
}

// The member's text as Json::Value::asString gives it, read without checking the member's type.
std::string text(const Json::Value& command, const char* key) { return command[key].asString(); }

}  // namespace

int release_check_partition_image(const Release& release) {
    const Json::Value* image = json_find_by(release.description["images"], "name", "partition");
    // Passes when no image is named "partition", or when that image is an output ("io" "out") in
    // format "aptb"; any other image of that name is refused.
    if (!image || ((*image)["io"].asString() == "out" && (*image)["format"].asString() == "aptb")) return 0;
    printf("error: image \"partition\" must be the generated partition table (io \"out\", format \"aptb\").\n");
    return -1;
}

int release_check_flash_commands(const Release& release) {
    const Json::Value& commands = release.description["commands"];
    // Without a layout or a command array there is nothing to check against, so the release
    // passes.
    if (!release.partitions || !commands.isArray()) return 0;
    const std::vector<LayoutRow>& list = *release.partitions;
    std::vector<Written> written;
    for (const Json::Value& c : commands) {
        if (!c.isObject()) continue;
        const std::string word = text(c, "command");
        const DownloadWord* facts = download_word_named(word);
        // Unknown words, and words whose row does not write a partition, take no part in this
        // check.
        if (!facts || facts->partition != WordPartition::Writes) continue;
        const bool image = facts->image == WordImage::Entry;
        const std::string partition = text(c, "partition");
        std::string flash;
        // Besides the row, this fills `flash` with the flash the row lies on, left empty for the
        // root.
        const LayoutRow* row = ptable_find_row(list, partition, flash);
        if (!row) {
            // The error line names the image only for a word that carries an image entry.
            if (image)
                printf("error: %s command of image \"%s\" names partition \"%s\", which the layout lacks.\n",
                       word.c_str(), text(c, "name").c_str(), partition.c_str());
            else
                printf("error: %s command names partition \"%s\", which the layout lacks.\n", word.c_str(),
                       partition.c_str());
            // The first command naming an unknown partition ends the check; later commands are not
            // looked at.
            return -1;
        }
        // Erasing twice is harmless; two images in one place are not.
        if (image) written.push_back({&c, row, flash});
    }
    // Every pair is compared once, in command order, and the first overlapping pair is the one
    // reported.
    for (size_t i = 0; i < written.size(); ++i)
        for (size_t j = i + 1; j < written.size(); ++j)
            if (overlap(written[i], written[j])) {
                printf("error: flash commands of images \"%s\" and \"%s\" overlap (partitions \"%s\" and \"%s\").\n",
                       text(*written[i].command, "name").c_str(), text(*written[j].command, "name").c_str(),
                       text(*written[i].command, "partition").c_str(),
                       text(*written[j].command, "partition").c_str());
                return -1;
            }
    return 0;
}

int release_check_erased_before_flash(const Release& release) {
    const Json::Value& commands = release.description["commands"];
    if (!release.partitions || !commands.isArray()) return 0;
    const std::vector<LayoutRow>& list = *release.partitions;
    std::vector<Written> erased;
    for (const Json::Value& c : commands) {
        if (!c.isObject()) continue;
        // By the word's row, as the flash commands' check reads it: a partition
        // written without an image is erased.
        const DownloadWord* facts = download_word_named(text(c, "command"));
        // The same filter as the flash check, so both read the commands alike.
        if (!facts || facts->partition != WordPartition::Writes) continue;
        std::string flash;
        const LayoutRow* row = ptable_find_row(list, text(c, "partition"), flash);
        // A partition the layout lacks is left to release_check_flash_commands to refuse.
        if (!row) continue;
        // Erasing commands are remembered in order, so only those before this flash can cover it.
        if (facts->image != WordImage::Entry) {
            erased.push_back({&c, row, flash});
            continue;
        }
        // Partitions of these formats are erased by the device before it flashes them, so nothing
        // more is needed.
        if (row->format == "ubi" || row->format == "ext4") continue;
        const ImageFile* file = release_image_file(release, text(c, "name"));
        // An image that was not opened cannot be inspected, and is passed.
        if (!file) continue;
        std::vector<SparseRun> runs;
        std::string why;
        // What a device writes first, a plain image's padding included (zeros).
        uint8_t head[kEraseKindHead];
        // A container a device cannot take is refused where it is packed.
        if (!release_expanded_runs(file->fd.get(), file->size, UINT64_MAX, runs, why) ||
            !release_expanded_read(file->fd.get(), runs, 0, head, sizeof head, 0))
            continue;
        // The image's kind is read from its first bytes; null means the image does not need erased
        // blocks.
        const char* kind = release_erase_kind(head, sizeof head);
        if (!kind) continue;
        // Covered when an earlier erase was the root, or lies on the same flash and contains the
        // whole row: e.g. an erase of 0x0 size 0x400000 covers a row at 0x100000 size 0x100000,
        // since 0x200000 <= 0x400000.
        bool whole = false;
        for (const Written& e : erased)
            whole = whole || e.flash.empty() ||
                    (e.flash == flash && e.row->start <= row->start &&
                     row->start + row->size <= e.row->start + e.row->size);
        if (whole) continue;
        printf("error: image \"%s\" is a %s image, which a device must write into erased blocks, but partition \"%s\" "
               "has the format \"%s\", which a device flashes without erasing it first (blocks of an earlier "
               "programming would stay): give the partition the format \"%s\", or erase it with an \"erase\" "
               "command before the \"flash\".\n",
               text(c, "name").c_str(), kind, row->name.c_str(), row->format.c_str(), kind);
        // The first uncovered image ends the check.
        return -1;
    }
    return 0;
}

int release_check_package_table(const Release& release) {
    const std::string table = "partition.bin";
    bool named = false;
    // Both the download commands and the description's "fota" list are searched; an entry counts
    // when its "image" member is present and equals the table's file name.
    for (const Json::Value* list : {&release.download, &release.description["fota"]}) {
        if (!list->isArray()) continue;
        for (const Json::Value& item : *list)
            if (item.isObject() && !item["image"].isNull() && item["image"].asString() == table) named = true;
    }
    if (!named) {
        printf("error: no download command names the partition table \"partition.bin\", without which a "
               "download cannot open the package.\n");
        return -1;
    }
    // The entry is packed from the first opened image of that file name.
    for (const OpenImage& opened : release_open_images(release)) {
        const Json::Value& image = *opened.entry;
        if (image["image"].asString() != table) continue;
        if (image["io"].asString() == "out" && image["format"].asString() == "aptb") return 0;
        printf("error: package entry \"partition.bin\" would hold image \"%s\", not the generated partition "
               "table.\n",
               image["name"].asString().c_str());
        return -1;
    }
    // No opened image carries the file name, so the package would have no such entry.
    printf("error: no image of the release is the package entry \"partition.bin\".\n");
    return -1;
}
