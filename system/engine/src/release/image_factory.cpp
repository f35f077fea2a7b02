#include "release/image_factory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fd_io.h"
#include "platform/file_info.h"
#include "platform/full_path.h"
#include "platform/temp_file.h"
#include "release/config_dir.h"
#include "release/generators.h"

namespace {

// Marks an id as being opened for as long as it is.
struct Opening {
    std::set<std::string>& ids;
    std::string id;
    Opening(std::set<std::string>& set, const std::string& i) : ids(set), id(i) { ids.insert(id); }
    ~Opening() { ids.erase(id); }
};

void progress(int depth, const char* text) {
    release_print_indent(depth);
    fputs(text, stdout);
}

void record(Release& release, const std::string& id, UniqueFd fd, int depth) {
    FileFacts facts;
    const uint64_t size = file_facts_of(fd.get(), facts) ? facts.size : 0;
    release.images[id] = ImageFile{std::move(fd), size};
    progress(depth, "Done.\n");
}

// The file of an "in" image: its "path" as given, or found below the
// configuration's images directory (the version-bootrom copy first).
// For a file looked for there, `looked` says where, for the line when it is
// in neither place.
bool input_path(const Json::Value& entry, const Json::Value& description, std::string& path, std::string& looked) {
    looked.clear();
    if (!entry["path"].isNull()) {
        path = entry["path"].asString();
        return true;
    }
    std::string version = description["values"]["version-bootrom"].asString();
    std::string image = entry["image"].asString();
    for (const std::string* name : {&version, &image})
        if (!release_config_name_safe(*name)) {
            release_config_path_refused(*name, "images");
            return false;
        }
    std::string images = release_config_root() + "/images/";
    std::string versioned = images + version + "/" + image;
    path = file_exists(versioned) ? versioned : images + image;
    looked = "no file \"" + image + "\" in ";
    if (!version.empty())
        looked += "\"" + images + version + "/\" (the images of \"version-bootrom\" \"" + version + "\") nor in ";
    looked += "\"" + images + "\"";
    return true;
}

int open_input(const std::string& id, const Json::Value& entry, Release& release, int depth) {
    std::string path, looked;
    if (!input_path(entry, release.description, path, looked)) {
        printf("error: open raw image \"%s\" failed.\n", id.c_str());
        return -1;
    }
    std::string absolute;
    bool formed = full_path_lexical(path, absolute);
    release_print_indent(depth);
    printf("Opening image \"%s\" from \"%s\" ...\n", id.c_str(), formed ? absolute.c_str() : path.c_str());
    UniqueFd fd = formed ? fd_open_read(absolute) : UniqueFd();
    const int opened = errno;
    // Only a regular file is an image (a directory opens fine on Linux).
    FileFacts facts;
    if (!fd.valid() || !file_facts_of(fd.get(), facts) || !facts.regular) {
        const std::string shown = "\"" + (formed ? absolute : path) + "\"";
        std::string why = shown + (fd.valid() ? " is not a regular file" : std::string(": ") + strerror(opened));
        if (!fd.valid() && opened == ENOENT && !looked.empty()) why = looked;
        printf("error: open raw image \"%s\" failed: %s.\n", id.c_str(), why.c_str());
        return -1;
    }
    record(release, id, std::move(fd), depth);
    return 0;
}

int generate_output(const std::string& id, Json::Value& entry, Release& release, int depth) {
    const Json::Value& ce = entry;
    std::string format = ce["format"].asString();
    release_print_indent(depth);
    printf("Generating %s image \"%s\" with id \"%s\" ...\n", format.c_str(), ce["image"].asString().c_str(),
           ce["name"].asString().c_str());
    UniqueFd fd = release_open_scratch();
    if (!fd.valid()) {
        printf("error: generate %s image \"%s\" failed.\n", format.c_str(), id.c_str());
        return -1;
    }
    const ImageFormat* kind = image_format_named(format);
    if (!kind) {
        // A mistyped format would be flashed or fused as an empty image.
        printf("error: unknown image format \"%s\" of image \"%s\".\n", format.c_str(), id.c_str());
        return -1;
    }
    ImageJob job{id, entry, release, fd.get(), depth};
    if (kind->accepts && !kind->accepts(job)) return -1;
    if (kind->generate(job) != 0) {
        printf("error: generate %s image \"%s\" failed.\n", format.c_str(), id.c_str());
        return -1;
    }
    record(release, id, std::move(fd), depth);
    return 0;
}

}  // namespace

void release_print_indent(int depth) {
    for (int i = 0; i < 2 * depth; ++i) fputc(' ', stdout);
}

int image_open_or_generate(const std::string& id, Release& release, int depth) {
    Json::Value* found = release_find_image(release, id);
    if (!found) {
        printf("error: no image with id \"%s\".\n", id.c_str());
        return -1;
    }
    Json::Value& entry = *found;
    const Json::Value& ce = entry;
    if (release.images.count(id)) {
        release_print_indent(depth);
        printf("Using already opened/generated image \"%s\" with id \"%s\" ...\n", ce["image"].asString().c_str(),
               ce["name"].asString().c_str());
        progress(depth, "Done.\n");
        return 0;
    }
    if (release.opening.count(id)) {
        printf("error: image \"%s\" refers to itself.\n", id.c_str());
        return -1;
    }
    Opening guard(release.opening, id);
    std::string io = ce["io"].asString();
    if (io == "in") return open_input(id, entry, release, depth);
    if (io == "out") return generate_output(id, entry, release, depth);
    printf("error: unknown io type \"%s\" configed when generate \"%s\".\n", io.c_str(), id.c_str());
    return -1;
}

UniqueFd release_open_scratch() {
    // Kept texts, call names of another platform: see platform_describe_error.
    std::string dir = temp_dir_path();
    if (dir.empty() || dir.size() > 259) {
        fprintf(stderr, "GetTempPath failed, error %ld\n", static_cast<long>(errno));
        return UniqueFd();
    }
    UniqueFd made(temp_file_open_anonymous(dir, "kelvo_release"));
    if (!made.valid()) {
        fprintf(stderr, "GetTempFileName failed, error %ld\n", static_cast<long>(errno));
        return UniqueFd();
    }
    // Kept through a second descriptor, the first let go: descriptor numbers
    // set the order of the package's entries (package_writer.cpp), and this
    // keeps that order the one packages have always had.
    return fd_duplicate(made.get());
}
