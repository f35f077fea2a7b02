/*
 * Builds the release package as a zip archive holding each image named by the download and fota
 * lists, plus download.json and fota.json written from those lists into scratch files. add_images
 * maps each image's open descriptor to its entry name and refuses two images of different bytes
 * under one name. release_write_package then checks every entry name and hands the table to
 * write_archive. Entries are packed in ascending descriptor order, each copied through a duplicate
 * descriptor so the image itself stays open.
 */
#include "release/package_writer.h"

#include <ziparchive/zip_writer.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/json_text.h"
#include "platform/fd_io.h"
#include "platform/file_info.h"
#include "platform/unique_fd.h"
#include "release/config_dir.h"
#include "release/image_factory.h"

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Entry table: descriptor -> entry name, in ascending descriptor order (the
// order the images were opened in, a freed number taken again first).
using EntryTable = std::map<int, std::string>;

// Whether two open images hold the same bytes (read by position: the
// descriptors' offsets are left alone).
bool same_bytes(int a, int b) {
    // Both files are read by position in 4096-byte blocks. For two 5000-byte files, the reads at 0
    // give 4096 and 4096, at 4096 give 904 and 904, and at 8192 give 0 and 0, so the result is
    // true; a read error or unequal counts gives false.
    char x[4096], y[4096];
    for (uint64_t at = 0;; at += sizeof x) {
        int64_t n = fd_read_at(a, at, x, sizeof x);
        int64_t m = fd_read_at(b, at, y, sizeof y);
        if (n < 0 || m < 0 || n != m || memcmp(x, y, static_cast<size_t>(n)) != 0) return false;
        if (n == 0) return true;
    }
}

// Images are found only among the files the release opened, so a descriptor
// the pass does not own is never packed. One entry name carries one image:
// two images of different bytes under one file name would flash the first
// into both partitions, so they fail the package.
bool add_images(const Release& release, const Json::Value& list, EntryTable& table) {
    if (!list.isArray()) return true;
    const std::vector<OpenImage> images = release_open_images(release);
    for (const Json::Value& item : list) {
        // Items that are not objects, or that have no image member, take no entry.
        if (!item.isObject() || item["image"].isNull()) continue;
        const std::string name = item["image"].asString();
        const OpenImage* first = nullptr;
        for (const OpenImage& image : images) {
            // The first open image with this name is the one packed; later ones are only compared
            // with it.
            if ((*image.entry)["image"].asString() != name) continue;
            if (!first) {
                first = &image;
                continue;
            }
            if (!same_bytes(first->file->fd.get(), image.file->fd.get())) {
                printf("error: images \"%s\" and \"%s\" differ but share the package entry \"%s\".\n",
                       (*first->entry)["name"].asString().c_str(), (*image.entry)["name"].asString().c_str(),
                       name.c_str());
                return false;
            }
        }
        // A name that matches no open image is left out of the package without an error.
        if (!first) continue;
        int fd = first->file->fd.get();
        fd_seek(fd, 0);
        // The table is keyed by descriptor, so a name listed twice lands on the same key and stays
        // one entry.
        table[fd] = name;
    }
    return true;
}

// Returns 0 with `out` rewound to its start, or -1 when the scratch file cannot be opened, written
// or rewound.
int json_scratch(const Json::Value& value, UniqueFd& out) {
    out = release_open_scratch();
    if (!out.valid()) return -1;
    const std::string text = json_styled(value);
    if (!fd_write_all(out.get(), text.data(), text.size())) return -1;
    return fd_seek(out.get(), 0) ? 0 : -1;
}

// A negative ZipWriter result is an error code; zero and above count as success.
bool zip_ok(int32_t result, const char* what, const std::string& name) {
    if (result >= 0) return true;
    fprintf(stderr, "%s \"%s\" failed: %s\n", what, name.c_str(), ZipWriter::ErrorCodeString(result));
    return false;
}

// Copies one open image into a new archive entry.
int pack_entry(ZipWriter& writer, int fd, const std::string& name) {
    fd_seek(fd, 0);
    UniqueFd copy = fd_duplicate(fd);
    // The stream gets a duplicate, so fclose closes only the copy and the image's own descriptor
    // stays open for later use.
    File in(copy.valid() ? fdopen(copy.get(), "rb") : nullptr, fclose);
    if (!in) {
        fprintf(stderr, "open file \"%s\" failed\n", name.c_str());
        return -1;
    }
    // Ownership passes to the stream, so UniqueFd must not close the descriptor as well.
    [[maybe_unused]] int owned_by_stream = copy.release();
    FileFacts facts;
    // The entry is stamped with the file's modification time, or with 0 when that time cannot be
    // read.
    time_t mtime = file_facts_of(fd, facts) ? facts.modified : 0;
    if (!zip_ok(writer.StartEntryWithTime(name, ZipWriter::kCompress | ZipWriter::kAlign32, mtime),
                "start entry", name))
        return -1;
    char buffer[1024];
    for (;;) {
        size_t n = fread(buffer, 1, sizeof buffer, in.get());
        if (n > 0 && !zip_ok(writer.WriteBytes(buffer, n), "write entry", name)) return -1;
        // A short read means end of file or an error; ferror tells the two apart.
        if (n < sizeof buffer) {
            if (ferror(in.get())) {
                fprintf(stderr, "read file with errors\n");
                return -1;
            }
            break;
        }
    }
    return zip_ok(writer.FinishEntry(), "finish entry", name) ? 0 : -1;
}

int write_archive(const EntryTable& table, const std::string& output) {
    UniqueFd fd = fd_open_write(output);
    if (!fd.valid()) {
        fprintf(stderr, "create file \"%s\" failed\n", output.c_str());
        return -1;
    }
    File out(fdopen(fd.get(), "wb"), fclose);
    if (!out) {
        fprintf(stderr, "create file \"%s\" failed\n", output.c_str());
        return -1;
    }
    [[maybe_unused]] int owned_by_stream = fd.release();

    {
        // The writer has its own scope, so it is gone before the stream is flushed and closed.
        ZipWriter writer(out.get());
        for (const auto& [descriptor, name] : table)
            if (pack_entry(writer, descriptor, name) != 0) return -1;
        if (!zip_ok(writer.Finish(), "finish archive", output)) return -1;
    }
    // The data is flushed to the descriptor, synced to disk, then closed; release keeps File's
    // deleter from calling fclose a second time.
    if (fflush(out.get()) != 0 || !fd_sync(fileno(out.get())) || fclose(out.release()) != 0) {
        fprintf(stderr, "write file \"%s\" failed\n", output.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

bool release_entry_name_ok(const std::string& name) {
    // "..", anywhere is refused, so "a..b" fails as well as "../a". A name like "boot.img" passes.
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    return true;
}

// Returns 0 when the archive is written and -1 otherwise; "Done." is printed in either case.
int release_write_package(const Release& release, const std::string& output) {
    printf("Generating target release package ...\n");
    const Json::Value& fota_list = release.description["fota"];
    EntryTable table;
    int result = -1;
    UniqueFd download, fota;
    if (!add_images(release, release.download, table) || !add_images(release, fota_list, table)) {
        printf("error: the package cannot carry its images.\n");
    } else if (json_scratch(release.download, download) != 0 || json_scratch(fota_list, fota) != 0) {
        fprintf(stderr, "error: writing the package scripts failed.\n");
    } else {
        // Open descriptors are distinct, so these keys cannot replace an image's entry.
        table[download.get()] = "download.json";
        table[fota.get()] = "fota.json";
        // The zip library takes any name: refuse what a reader could not
        // extract safely, and names that would appear twice.
        std::set<std::string> seen;
        bool names_ok = true;
        // The scripts' names are checked too, so an image whose entry name is "download.json"
        // fails as named twice.
        for (const auto& entry : table) {
            const std::string& name = entry.second;
            if (!release_entry_name_ok(name)) {
                printf("error: package entry name \"%s\" refused: a host cannot extract it as a file; give the image "
                       "a file name without \"..\", \"\\\" or control bytes that does not begin with \"/\".\n",
                       release_printable_name(name).c_str());
                names_ok = false;
                break;
            }
            if (!seen.insert(name).second) {
                printf("error: package entry \"%s\" named twice.\n", name.c_str());
                names_ok = false;
                break;
            }
        }
        if (names_ok) result = write_archive(table, output);
    }
    printf("Done.\n");
    return result;
}
