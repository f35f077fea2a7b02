// "lzma" images: one member image compressed by the in-process LZMA utility.
#include <string>

#include "platform/fd_io.h"
#include "release/generators.h"
#include "release/image_factory.h"
#include "tools/common/tool_invocation.h"

int image_generate_lzma(Json::Value& entry, Release& release, int fd, int depth) {
    const Json::Value& ce = entry;
    std::string id = ce["lzma"]["image"].asString();
    if (image_open_or_generate(id, release, depth + 1) != 0) return -1;
    if (!release_find_image(release, id)) return -1;
    auto input = release.images.find(id);
    int in_fd = input == release.images.end() ? -1 : input->second.fd.get();
    // A member shared with other images is wherever its last reader left it.
    fd_seek(in_fd, 0);

    std::string in_text = std::to_string(in_fd);
    std::string out_text = std::to_string(fd);
    char name[] = "lzma";
    char command[] = "e";
    char* argv[] = {name, command, &in_text[0], &out_text[0], nullptr};
    return lzma_main(4, argv);
}
