// The registry of image formats (release/generators.h).
#include "release/generators.h"

namespace {

int raw(ImageJob&) { return 0; }
int finf(ImageJob& job) { return image_generate_finf(job.release, job.fd); }
int aptb(ImageJob& job) { return image_generate_aptb(job.release, job.fd); }
int fip(ImageJob& job) {
    const Json::Value& entry = job.entry;
    if (entry["fip"]["certOnly"].asBool() && fip_compute_member_offsets(job.entry, job.release, job.id) != 0)
        return -1;
    return image_generate_fip(job.entry["fip"], job.release, job.fd, job.depth);
}
int ubi(ImageJob& job) { return image_generate_ubi(job.entry, job.id, job.release, job.fd, job.depth); }
int lzma(ImageJob& job) { return image_generate_lzma(job.entry, job.release, job.fd, job.depth); }
int fuse(ImageJob& job) { return image_generate_fuse(job.release, job.fd); }
bool rd_ok(ImageJob& job) { return image_rd_entry_ok(job.entry); }
int rd(ImageJob& job) { return image_generate_rd_entry(job.entry, job.fd, job.depth); }

// The formats, and how each is generated.
const ImageFormat kFormats[] = {
    {"finf", nullptr, finf},  // flash information
    {"aptb", nullptr, aptb},  // partition table
    {"fip", nullptr, fip},    // firmware image package
    {"ubi", nullptr, ubi},    // UBI image of member volumes
    {"lzma", nullptr, lzma},  // one member compressed
    {"fuse", nullptr, fuse},  // root-key hash to fuse
    {"rd", rd_ok, rd},        // reliable-data records
    {"raw", nullptr, raw},    // nothing: an empty image
};

}  // namespace

std::vector<std::string> image_format_names() {
    std::vector<std::string> names;
    for (const ImageFormat& format : kFormats) names.push_back(format.name);
    return names;
}

const ImageFormat* image_format_named(const std::string& name) {
    for (const ImageFormat& format : kFormats)
        if (name == format.name) return &format;
    return nullptr;
}
