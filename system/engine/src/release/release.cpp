/*
 * Looks up a release's images by id. Configured entries in "images" come first and fota group
 * images second, and an opened file is found in the images map under the same id. Returned
 * pointers point into the Release and are meant to be used only while its description, images and
 * groups stay unchanged.
 */
#include "release/release.h"

#include "base/json_text.h"
#include "release/config_dir.h"

Json::Value* release_find_image(Release& release, const std::string& id) {
    Json::Value& images = release.description["images"];
    if (!release_is_list(images, "images")) return nullptr;
    for (Json::Value& entry : images)
        if (static_cast<const Json::Value&>(entry)["name"].asString() == id) return &entry;
    return nullptr;
}

const Json::Value* release_image_entry(const Release& release, const std::string& id) {
    if (const Json::Value* entry = json_find_by(release.description["images"], "name", id)) return entry;
    for (const GroupImage& group : release.groups)
        if (group.entry["name"].asString() == id) return &group.entry;
    return nullptr;
}

const ImageFile* release_image_file(const Release& release, const std::string& id) {
    if (json_find_by(release.description["images"], "name", id)) {
        auto found = release.images.find(id);
        // A configured id hides a group image of the same name, even while the configured image is
        // not open.
        return found == release.images.end() ? nullptr : &found->second;
    }
    for (const GroupImage& group : release.groups)
        if (group.entry["name"].asString() == id) return &group.file;
    return nullptr;
}

uint64_t release_image_size(const Release& release, const std::string& id) {
    const ImageFile* file = release_image_file(release, id);
    return file ? file->size : 0;
}

std::vector<OpenImage> release_open_images(const Release& release) {
    std::vector<OpenImage> out;
    const Json::Value& images = release.description["images"];
    // When "images" is not a list, only the group images are returned.
    if (images.isArray())
        for (const Json::Value& entry : images) {
            if (!entry.isObject()) continue;
            const std::string id = entry["name"].asString();
            auto file = release.images.find(id);
            // Only the first entry of an id is that image.
            if (file != release.images.end() && json_find_by(images, "name", id) == &entry)
                out.push_back({&entry, &file->second});
        }
    for (const GroupImage& group : release.groups) out.push_back({&group.entry, &group.file});
    return out;
}
