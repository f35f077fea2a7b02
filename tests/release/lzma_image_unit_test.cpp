// "lzma" images: a member image compressed through the in-process utility,
// checked by decoding the generated file with xz.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "json_expect.h"

#include "config_fixture.h"
#include "release/config_dir.h"
#include "release/image_factory.h"

namespace {

using test_json::parse;

class LzmaImage : public testing::Test {
protected:
    TempTree tree;
    Release release;
    std::string rootfs;

    void SetUp() override {
        // Pointing the config root at the temporary tree makes the description's bare "image"
        // names resolve under its "images/" directory, as the expected "Opening image" lines show.
        release_set_config_root(tree.root());
        // Builds mostly repeating text with scattered other bytes, so the data compresses (one
        // test checks that the packed file is smaller) without being uniform; the loop stops at
        // the first length of at least 200000.
        for (unsigned i = 0; rootfs.size() < 200000; ++i)
            rootfs += (i * 2654435761u) % 7 == 0 ? char(i * 31) : "rootfs block "[i % 13];
        tree.write("images/rootfs.img", rootfs);
        // Besides the good pair "rootfs"/"rootfs_lzma", the description holds an lzma image whose
        // member's file is missing ("lost") and one whose member id exists nowhere ("nobody").
        release.description = parse(R"({"images": [
            {"name": "rootfs", "io": "in", "image": "rootfs.img"},
            {"name": "rootfs_lzma", "io": "out", "format": "lzma", "image": "rootfs.img.lzma",
             "lzma": {"image": "rootfs"}},
            {"name": "lost_lzma", "io": "out", "format": "lzma", "image": "lost.lzma", "lzma": {"image": "lost"}},
            {"name": "lost", "io": "in", "image": "lost.img"},
            {"name": "none_lzma", "io": "out", "format": "lzma", "image": "none.lzma", "lzma": {"image": "nobody"}}]})");
    }
    std::string open(const std::string& id, int expect) {
        // Runs generation at depth 1, checks its return code and returns everything it printed, so
        // tests compare exact progress lines; the member's lines come out one indent deeper than
        // the image's own.
        return captured_stdout([&] { EXPECT_EQ(image_open_or_generate(id, release, 1), expect) << id; });
    }
    const ImageFile* file(const char* id) { return release_image_file(release, id); }

    // The generated image as xz reads it; empty when xz refuses it.
    std::string xz_decoded(int fd) {
        // The generated image's bytes are copied to a file so that the shell command can feed them
        // to xz on stdin.
        tree.write("packed.lzma", read_whole_fd(fd));
        std::string cmd = "xz --format=lzma -dc < '" + tree.root() + "/packed.lzma' > '" + tree.root() +
                          "/unpacked' 2>/dev/null";
        // A non-zero exit means xz rejected the stream (its stderr is discarded); the empty result
        // then cannot equal the non-empty rootfs.
        if (std::system(cmd.c_str()) != 0) return "";
        std::string out;
        std::ifstream in(tree.root() + "/unpacked", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), {});
        return out;
    }
};

TEST_F(LzmaImage, CompressesItsMemberOneLevelDeeper) {
    EXPECT_EQ(open("rootfs_lzma", 0),
              "  Generating lzma image \"rootfs.img.lzma\" with id \"rootfs_lzma\" ...\n"
              "    Opening image \"rootfs\" from \"" + tree.root() + "/images/rootfs.img\" ...\n"
              "    Done.\n"
              "  Done.\n");
    ASSERT_NE(file("rootfs_lzma"), nullptr);
    int fd = file("rootfs_lzma")->fd.get();
    std::string packed = read_whole_fd(fd);
    // The size recorded for the image must match the bytes actually in its file.
    EXPECT_EQ(file("rootfs_lzma")->size, packed.size());
    EXPECT_LT(packed.size(), rootfs.size());
    EXPECT_EQ(xz_decoded(fd), rootfs);
}

TEST_F(LzmaImage, OpenInputIsReusedAndRewound) {
    open("rootfs", 0);
    int in = file("rootfs")->fd.get();
    // Another reader left the shared input in the middle.
    ASSERT_EQ(lseek(in, 12345, SEEK_SET), 12345);
    // The member is taken from the already open "rootfs" entry instead of being opened again.
    EXPECT_EQ(open("rootfs_lzma", 0),
              "  Generating lzma image \"rootfs.img.lzma\" with id \"rootfs_lzma\" ...\n"
              "    Using already opened/generated image \"rootfs.img\" with id \"rootfs\" ...\n"
              "    Done.\n"
              "  Done.\n");
    EXPECT_EQ(file("rootfs")->fd.get(), in);
    // Decoding to the full rootfs shows that generation read the input from offset 0 despite the
    // seek above.
    EXPECT_EQ(xz_decoded(file("rootfs_lzma")->fd.get()), rootfs);
}

TEST_F(LzmaImage, MemberFailuresFailTheImage) {
    struct Case {
        const char* id;
        std::string printed;
    } cases[] = {
        {"lost_lzma", "  Generating lzma image \"lost.lzma\" with id \"lost_lzma\" ...\n"
                      "    Opening image \"lost\" from \"" + tree.root() + "/images/lost.img\" ...\n"
                      "error: open raw image \"lost\" failed: no file \"lost.img\" in \"" + tree.root() + "/images/\".\n"
                      "error: generate lzma image \"lost_lzma\" failed.\n"},
        {"none_lzma", "  Generating lzma image \"none.lzma\" with id \"none_lzma\" ...\n"
                      "error: no image with id \"nobody\".\n"
                      "error: generate lzma image \"none_lzma\" failed.\n"},
    };
    // Both failures return -1 and end with the outer "generate lzma image ... failed" line after
    // the member's own error.
    for (const auto& c : cases) EXPECT_EQ(open(c.id, -1), c.printed) << c.id;
    // Neither failed output nor its member is left registered in the release.
    EXPECT_TRUE(release.images.empty());
}

}  // namespace
