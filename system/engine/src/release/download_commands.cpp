/*
 * Two passes over the description's "commands". release_compute_weights gives each command a
 * progress weight from its partition's size and its image's size, and stores the total in the
 * values as "weight". release_build_download_commands then turns each command into an entry of the
 * download list and reads the weights by index, so the weights must be computed first, over the
 * same commands. Both replace a "commands" that is not an array with an empty one.
 */
#include "release/download_commands.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/download_words.h"
#include "release/partition_layout.h"

namespace {

const LayoutRow* find_partition(const Release& release, const std::string& name, bool& listed) {
    // `listed` is false only when the layout list is unavailable. A name missing from a list that
    // exists gives null with `listed` true, and the first row with the name wins.
    const std::vector<LayoutRow>* list = ptable_flat_list(release, "computing the progress weights");
    listed = list != nullptr;
    if (list)
        for (const LayoutRow& row : *list)
            if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

int release_compute_weights(Release& release) {
    printf("Calculating total progress weight ...\n");
    uint64_t total = 0;
    Json::Value& commands = release.description["commands"];
    if (!commands.isArray()) commands = Json::Value(Json::arrayValue);
    // Every command pushes one weight, including a zero one, so weight i always belongs to command
    // i.
    release.weights.clear();
    for (const Json::Value& c : commands) {
        const std::string name = c["name"].asString();
        const std::string partition = c["partition"].asString();
        const std::string word = c["command"].asString();
        const DownloadWord* row = download_word_named(word);
        uint64_t w = 0;
        if (row && row->weight) {
            // A partition's size, plus the size of the image written into it.
            const bool image = row->image == WordImage::Entry;
            if (image) w = release_image_size(release, name);
            bool listed;
            const LayoutRow* p = find_partition(release, partition, listed);
            // No line of its own here; ptable_flat_list was given the step's name for that.
            if (!listed) return -1;
            // A partition missing from the layout adds nothing: the weight is the image's size
            // alone, or 0.
            if (p) {
                uint64_t ps = p->size;
                if (image && ps < w) {
                    printf("error: partition \"%s\" too small to hold image with id \"%s\".\n", partition.c_str(),
                           name.c_str());
                    return -1;
                }
                // A 1 MiB partition holding a 256 KiB image weighs 0x140000. A word without an
                // image weighs the partition alone.
                w = image ? w + ps : ps;
            }
        }
        release.weights.push_back(w);
        total += w;
        // The download side carries the total in a 32-bit progress value.
        if (total > 0xFFFFFFFFu) {
            printf("error: total progress weight too large.\n");
            return -1;
        }
    }
    // Written only after every command passed, so a failed pass leaves the earlier "weight" value.
    release.description["values"]["weight"] = Json::UInt64(total);
    printf("Done.\n");
    return 0;
}

int release_build_download_commands(Release& release) {
    Json::Value list(Json::arrayValue);
    printf("Generating download commands ...\n");
    Json::Value& commands = release.description["commands"];
    if (!commands.isArray()) commands = Json::Value(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < commands.size(); ++i) {
        const Json::Value& c = commands[i];
        // A command past the computed weights gets 0.
        const uint64_t weight = i < release.weights.size() ? release.weights[i] : 0;
        const std::string word = c["command"].asString();
        Json::Value o(Json::objectValue);
        o["command"] = word;
        o["group"] = c["group"].asString();
        if (!c["productionOnly"].isNull()) o["productionOnly"] = c["productionOnly"];
        const DownloadWord* row = download_word_named(word);
        // Both a word the table does not know and one not marked released are refused here, ending
        // the whole list.
        if (!row || !row->released) {
            printf("error: unknown command \"%s\".\n", word.c_str());
            return -1;
        }
        // The template's "type" says what its "name" is: a value's key or an
        // image's id.
        if (row->value) {
            const std::string name = c["name"].asString();
            o["name"] = name;
            if (c["type"].asString() != "value") {
                printf("error: unknown value type for command \"%s\".\n", word.c_str());
                return -1;
            }
            const Json::Value& values = release.description["values"];
            // A name missing from the values, or values that are not an object, carry null.
            o["value"] = values.isObject() ? values[name] : Json::Value();
        }
        if (row->image == WordImage::Entry) {
            if (c["type"].asString() != "image") {
                printf("error: unknown value type for command \"%s\".\n", word.c_str());
                return -1;
            }
            // An image id with no entry leaves the command without an "image" member rather than
            // failing.
            if (const Json::Value* image = release_image_entry(release, c["name"].asString()))
                o["image"] = (*image)["image"].asString();
        }
        if (row->partition != WordPartition::None) o["partition"] = c["partition"].asString();
        if (row->weight) o["weight"] = Json::UInt64(weight);
        list.append(o);
    }
    release.download = list;
    printf("Done.\n");
    return 0;
}
