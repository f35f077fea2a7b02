// The image factory: input images looked up and opened once, its refusals,
// and the unnamed scratch files.
#include "release/image_factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json_expect.h"

#include "config_fixture.h"
#include "base/json_text.h"
#include "release/config_dir.h"

namespace {

using test_json::parse;

class ImageFactory : public testing::Test {
protected:
    TempTree tree;
    Release release;
    void SetUp() override {
        // Every image lookup in these tests resolves under tree.root(), as the expected paths
        // show, so the root is set before anything else in the fixture.
        release_set_config_root(tree.root());
        // The two boot.img files differ in length (10 and 15 bytes), so a test can tell which copy
        // was opened from the recorded size alone.
        tree.write("images/boot.img", "plain-boot");
        tree.write("images/A1/boot.img", "versioned-boot!");
        tree.write("images/data.img", "data");
        // Writing a file below dir.img makes dir.img a directory, which the "dir" case needs in
        // order to be refused as not a regular file.
        tree.write("images/dir.img/x", "");
        // Entry order matters: entry(6) is "given". "data" appears twice so the first entry of a
        // name can be shown to win. "up" and "rdup" hold ".." to be refused. "caps" and "noio"
        // show that the io value must match exactly and must be present.
        release.description = parse(R"({"values": {"version-bootrom": "A1"}, "images": [
            {"name": "boot", "io": "in", "image": "boot.img"},
            {"name": "data", "io": "in", "image": "data.img"},
            {"name": "data", "io": "in", "image": "boot.img"},
            {"name": "gone", "io": "in", "image": "gone.img"},
            {"name": "dir", "io": "in", "image": "dir.img"},
            {"name": "up", "io": "in", "image": "../outside.img"},
            {"name": "given", "io": "in", "image": "whatever", "path": "/dev/null"},
            {"name": "raw", "io": "out", "format": "raw", "image": "raw.img"},
            {"name": "rd", "io": "out", "format": "rd", "image": "rd.img", "use": "b", "rd": [{"path": "a"}]},
            {"name": "rdup", "io": "out", "format": "rd", "image": "rd.img", "use": "s",
             "rd": [{"path": "s", "images": [{"image": "../../x", "id": "IMEI"}]}]},
            {"name": "caps", "io": "IN", "image": "boot.img"},
            {"name": "noio", "image": "boot.img"}]})");
    }
    // Runs image_open_or_generate, checks its return code and returns what it printed. Depth sets
    // the indent at two spaces per level: depth 0 prints none, 1 prints two, 2 prints four, 3
    // prints six.
    std::string open(const std::string& id, int depth, int expect) {
        return captured_stdout([&] { EXPECT_EQ(image_open_or_generate(id, release, depth), expect) << id; });
    }
    Json::Value& entry(int i) { return release.description["images"][i]; }
    // Returns null for an id that has not been opened or generated into release.
    const ImageFile* file(const char* id) { return release_image_file(release, id); }
};

// With version-bootrom "A1", images/A1/boot.img is found before images/boot.img. The size 15 is
// the length of "versioned-boot!".
TEST_F(ImageFactory, InputImageOpenedOnceVersionedCopyFirst) {
    const std::string versioned = tree.root() + "/images/A1/boot.img";
    EXPECT_EQ(open("boot", 1, 0), "  Opening image \"boot\" from \"" + versioned + "\" ...\n  Done.\n");
    ASSERT_NE(file("boot"), nullptr);
    EXPECT_EQ(file("boot")->size, 15u);
    int fd = file("boot")->fd.get();
    // The second request reports reuse instead of opening again, and the descriptor number stays
    // the same.
    EXPECT_EQ(open("boot", 2, 0),
              "    Using already opened/generated image \"boot.img\" with id \"boot\" ...\n    Done.\n");
    EXPECT_EQ(file("boot")->fd.get(), fd);
}

TEST_F(ImageFactory, PlainLookupWithoutVersionAndFirstEntryOfAName) {
    // Clearing "values" drops the version, so only images/ is searched. The size 10 below is the
    // length of "plain-boot".
    release.description["values"] = Json::Value();
    // An empty version level names the same directory.
    EXPECT_EQ(open("boot", 0, 0),
              "Opening image \"boot\" from \"" + tree.root() + "/images/boot.img\" ...\nDone.\n");
    EXPECT_EQ(file("boot")->size, 10u);
    EXPECT_EQ(open("data", 1, 0),
              "  Opening image \"data\" from \"" + tree.root() + "/images/data.img\" ...\n  Done.\n");
    // The first entry of a name is the image: its file, not the second's.
    ASSERT_NE(file("data"), nullptr);
    EXPECT_EQ(read_whole_fd(file("data")->fd.get()), "data");
    // Only boot and data are registered. The second "data" entry is never opened.
    EXPECT_EQ(release.images.size(), 2u);
}

TEST_F(ImageFactory, Failures) {
    struct Case {
        const char* id;
        std::string printed;
    } cases[] = {
        {"nobody", "error: no image with id \"nobody\".\n"},
        // Where it was looked for: the version-bootrom's folder, then images/.
        {"gone", "  Opening image \"gone\" from \"" + tree.root() + "/images/gone.img\" ...\n"
                 "error: open raw image \"gone\" failed: no file \"gone.img\" in \"" + tree.root() +
                 "/images/A1/\" (the images of \"version-bootrom\" \"A1\") nor in \"" + tree.root() + "/images/\".\n"},
        {"dir", "  Opening image \"dir\" from \"" + tree.root() + "/images/dir.img\" ...\n"
                "error: open raw image \"dir\" failed: \"" + tree.root() + "/images/dir.img\" is not a regular file.\n"},
        {"up", "error: config path \"../outside.img\" refused: a name below \"images/\" must be relative and hold "
               "no \"..\".\n"
               "error: open raw image \"up\" failed.\n"},
        {"rdup", "  Generating rd image \"rd.img\" with id \"rdup\" ...\n"
                 "error: config path \"../../x\" refused: a name below \"reliabledata/s/\" must be relative and "
                 "hold no \"..\".\n"},
        {"caps", "error: unknown io type \"IN\" configed when generate \"caps\".\n"},
        {"noio", "error: unknown io type \"\" configed when generate \"noio\".\n"},
        {"rd", "  Generating rd image \"rd.img\" with id \"rd\" ...\n"
               "error: reliabledata config with path \"b\" not found.\n"},
    };
    // Depth 1 indents the progress lines by two spaces, while error lines always start at column
    // 0.
    for (const auto& c : cases) EXPECT_EQ(open(c.id, 1, -1), c.printed) << c.id;
    // A failed request leaves nothing registered in the release.
    EXPECT_TRUE(release.images.empty());
}

TEST_F(ImageFactory, GivenPathAndUnknownOutputFormat) {
    // A "path" bypasses the lookup under images/. /dev/null is a device, not a regular file, so it
    // is refused.
    EXPECT_EQ(open("given", 1, -1), "  Opening image \"given\" from \"/dev/null\" ...\n"
                                    "error: open raw image \"given\" failed: \"/dev/null\" is not a regular file.\n");
    // The "." and ".." in the given path are resolved before printing, so the path shows as
    // images/data.img.
    entry(6)["path"] = tree.root() + "/images/./A1/../data.img";
    EXPECT_EQ(open("given", 1, 0),
              "  Opening image \"given\" from \"" + tree.root() + "/images/data.img\" ...\n  Done.\n");
    // A raw output image is generated empty, so its size is 0. Depth 3 gives the six-space indent.
    EXPECT_EQ(open("raw", 3, 0), "      Generating raw image \"raw.img\" with id \"raw\" ...\n      Done.\n");
    EXPECT_EQ(file("raw")->size, 0u);
}

// Destroying a Release closes the descriptors of its images. After the scope ends, fcntl F_GETFD
// on the old number returns -1.
TEST_F(ImageFactory, TheReleaseOwnsTheDescriptors) {
    int fd = -1;
    {
        Release scoped(ReleaseConfig{release.description});
        captured_stdout([&] { EXPECT_EQ(image_open_or_generate("boot", scoped, 1), 0); });
        fd = release_image_file(scoped, "boot")->fd.get();
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// A link count of 0 means the scratch file has no directory entry, so nothing is left on disk once
// it is closed. The write followed by pread at offset 0 shows the file is both readable and
// writable.
TEST(ReleaseScratch, FilesHaveNoNameAndVanishOnClose) {
    UniqueFd scratch = release_open_scratch();
    ASSERT_TRUE(scratch.valid());
    int fd = scratch.get();
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 0u);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    char buf[4] = {};
    ASSERT_EQ(pread(fd, buf, 3, 0), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(ReleaseScratch, MissingTempDirFails) {
    // Pointing TMPDIR at a missing directory makes release_open_scratch fail and return an invalid
    // UniqueFd.
    setenv("TMPDIR", "/nonexistent-kelvo-tmp", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(release_open_scratch().valid());
    std::string err = testing::internal::GetCapturedStderr();
    // TMPDIR is unset before the checks so that a failing expectation cannot leave later tests
    // with the bad directory.
    unsetenv("TMPDIR");
    // rfind with position 0 is a prefix test: the error code that follows the text may vary.
    EXPECT_EQ(err.rfind("GetTempPath failed, error ", 0), 0u) << err;
}

}  // namespace
