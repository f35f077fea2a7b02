// The command list a download start builds: disabled groups, the lowered
// progress total and the final reboot.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "json_expect.h"

#include "base/json_text.h"
#include "flash/package/package.h"
#include "package_fixture.h"

namespace {

using test_json::parse;

// Opens a package holding `downloadJson` (images ap.img and modem.img) so
// that a start can rebuild from it.
class CommandList : public testing::Test {
protected:
    void open(const std::string& downloadJson) {
        auto items = with_item(sample_items(), "download.json", downloadJson);
        ASSERT_TRUE(write_zip(dir_.file("pkg.zip"), items));
        Json::Value result;
        ASSERT_TRUE(package_open(dir_.file("pkg.zip"), 0, 0, result));
    }
    static bool apply(const std::string& disabled, bool reboot) {
        return commands_apply_groups(parse(disabled), reboot);
    }
    static std::vector<std::string> words() {
        std::vector<std::string> out;
        for (const auto& c : package_commands()) out.push_back(c["command"].asString() + ":" + c["group"].asString());
        return out;
    }
    void TearDown() override { package_release_images(); }
    TempDir dir_;
};

const char* kModemAp = R"([
  {"command": "erase", "group": "modem", "partition": "modem", "weight": 300},
  {"command": "flash", "group": "modem", "image": "modem.img", "partition": "modem", "weight": 1000},
  {"command": "flash", "group": "ap", "image": "ap.img", "partition": "system", "weight": 500},
  {"command": "progress", "group": "ap", "name": "weight", "value": 1800}
])";

}  // namespace

TEST_F(CommandList, DropsDisabledGroupsAndLowersTheTotal) {
    open(kModemAp);
    ASSERT_TRUE(apply(R"(["modem"])", false));
    EXPECT_EQ(words(), (std::vector<std::string>{"flash:ap", "progress:ap"}));
    EXPECT_EQ(package_commands()[1]["value"].asUInt64(), 500u);
    EXPECT_EQ(package_commands()[0]["imageSize"].asUInt(), 1024u);  // reloaded with its checks
    EXPECT_NE(package_archive(), nullptr);  // open for the image loader until the stop
}

TEST_F(CommandList, OnlyFlashAndEraseWeightsCountAndTheFirstProgressIsLowered) {
    open(R"([
      {"command": "progress", "group": "", "name": "weight", "value": 2000},
      {"command": "boot", "group": "x", "image": "ap.img", "weight": 700},
      {"command": "erase", "group": "x", "partition": "p", "weight": 300},
      {"command": "progress", "group": "", "name": "weight", "value": 2000}
    ])");
    ASSERT_TRUE(apply(R"(["x"])", false));
    EXPECT_EQ(words(), (std::vector<std::string>{"progress:", "progress:"}));
    EXPECT_EQ(package_commands()[0]["value"].asUInt64(), 1700u);
    EXPECT_EQ(package_commands()[1]["value"].asUInt64(), 2000u);
}

TEST_F(CommandList, NothingDisabledKeepsTheListAndAppendsTheReboot) {
    open(kModemAp);
    ASSERT_TRUE(apply("[]", true));
    EXPECT_EQ(words(), (std::vector<std::string>{"erase:modem", "flash:modem", "flash:ap", "progress:ap", "reboot:"}));
    EXPECT_EQ(package_commands()[3]["value"].asUInt64(), 1800u);
    EXPECT_EQ(package_commands()[4].getMemberNames(), (std::vector<std::string>{"command"}));
    package_release_images();
    ASSERT_TRUE(apply("null", false));
    EXPECT_EQ(package_commands().size(), 4u);  // reloaded: no reboot twice
}

TEST_F(CommandList, RebootFiltersLikeAnyCommand) {
    open(kModemAp);
    ASSERT_TRUE(apply(R"(["modem"])", true));
    EXPECT_EQ(words(), (std::vector<std::string>{"flash:ap", "progress:ap", "reboot:"}));
    package_release_images();
    ASSERT_TRUE(apply(R"(["ap", ""])", true));
    EXPECT_EQ(words(), (std::vector<std::string>{"erase:modem", "flash:modem"}));
}

TEST_F(CommandList, GroupNamesMatchAsText) {
    // A number group reads as its decimal text on both sides.
    open(R"([
      {"command": "flash", "group": 2, "image": "ap.img", "partition": "p", "weight": 100},
      {"command": "progress", "group": "", "name": "weight", "value": 100}
    ])");
    ASSERT_TRUE(apply(R"([2])", false));
    EXPECT_EQ(words(), (std::vector<std::string>{"progress:"}));
    EXPECT_EQ(package_commands()[0]["value"].asUInt64(), 0u);
}

TEST_F(CommandList, DroppedWeightAboveTheTotalEndsAtZero) {
    open(R"([
      {"command": "erase", "group": "m", "partition": "p", "weight": 5000},
      {"command": "progress", "group": "", "name": "weight", "value": 100}
    ])");
    ASSERT_TRUE(apply(R"(["m"])", false));
    EXPECT_EQ(package_commands()[0]["value"].asUInt64(), 0u);
}

TEST_F(CommandList, ProgressMustFitThirtyTwoBitsAfterLowering) {
    // 2^33 cannot be sent; lowered by 2^33 - 10 it can.
    open(R"([
      {"command": "erase", "group": "m", "partition": "p", "weight": 8589934582},
      {"command": "progress", "group": "", "name": "weight", "value": 8589934592}
    ])");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(apply("[]", false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "download.json: progress value of command 1 does not fit 32 bits\n");
    EXPECT_EQ(package_archive(), nullptr);
    EXPECT_EQ(package_commands().size(), 0u);
    ASSERT_TRUE(apply(R"(["m"])", false));
    EXPECT_EQ(package_commands()[0]["value"].asUInt64(), 10u);
}

TEST_F(CommandList, RefusesDisabledGroupsOfTheWrongShape) {
    open(kModemAp);
    for (const char* bad : {R"("modem")", R"([["modem"]])", R"([{"a": 1}])", "{}"}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(apply(bad, false)) << bad;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("disabledGroups"), std::string::npos) << bad << ": " << out;
    }
}

TEST_F(CommandList, StartBuildsFromThePackageTheInitOpened) {
    open(kModemAp);
    // The file is rewritten between init and start (without download.json):
    // the start builds what event 1 announced, and says that the file changed.
    ASSERT_TRUE(write_zip(dir_.file("pkg.zip"), with_item(sample_items(), "download.json", "", true)));
    const std::string head = "release package '" + dir_.file("pkg.zip") + "' changed after it was opened: ";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(apply("[]", false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), head + "devices get the package as it was opened\n");
    EXPECT_EQ(words(), (std::vector<std::string>{"erase:modem", "flash:modem", "flash:ap", "progress:ap"}));
    EXPECT_NE(package_archive(), nullptr);
    // Once that download has stopped, its copy is gone: a start reads the
    // file again, which is no longer the package event 1 announced.
    package_release_images();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(apply("[]", false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), head + "open it again to download it\n");
    EXPECT_EQ(package_archive(), nullptr);
    // An unchanged file starts again after a stop.
    open(kModemAp);
    ASSERT_TRUE(apply("[]", false));
    package_release_images();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(apply(R"(["modem"])", false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(words(), (std::vector<std::string>{"flash:ap", "progress:ap"}));
}

// A station stops and starts between batches. What touches the package's
// file without changing its bytes (its permissions and back, a hard link as
// snapshot backups make, a touch to the same time, an extended attribute,
// the same bytes written back or put in its place) is no change: nothing is
// said while devices download, and a start after the stop takes it. Other
// bytes are said, and refused by the start after the stop; the announced
// bytes put back are taken again.
TEST_F(CommandList, AStartAfterAStopTakesTheSameBytesWhateverTouchedTheFile) {
    open(kModemAp);
    const std::string pkg = dir_.file("pkg.zip");
    const std::string bytes = read_file(pkg);
    struct stat st {};
    ASSERT_EQ(stat(pkg.c_str(), &st), 0);
    std::string other = bytes;
    other[other.size() / 2] ^= 0x20;
    auto replace_with = [&](const std::string& with) {
        {
            std::ofstream out(pkg + ".new", std::ios::binary | std::ios::trunc);
            out << with;
            if (!out.good()) return false;
        }
        return rename((pkg + ".new").c_str(), pkg.c_str()) == 0;
    };
    struct Touch {
        const char* what;
        std::function<bool()> touch;
        bool same;
    } touches[] = {
        {"chmod and back", [&] { return chmod(pkg.c_str(), 0600) == 0 && chmod(pkg.c_str(), st.st_mode & 07777) == 0; },
         true},
        {"a hard link", [&] { return link(pkg.c_str(), (pkg + ".snapshot").c_str()) == 0; }, true},
        {"a touch to the same time",
         [&] {
             struct stat now {};
             if (stat(pkg.c_str(), &now) != 0) return false;
             const timespec times[2] = {now.st_atim, now.st_mtim};
             return utimensat(AT_FDCWD, pkg.c_str(), times, 0) == 0;
         },
         true},
        {"an extended attribute",
         [&] {
             // A file system without them touches nothing: the case holds.
             return setxattr(pkg.c_str(), "user.kelvo.test", "1", 1, 0) == 0 || errno == ENOTSUP;
         },
         true},
        {"the same bytes written back", [&] { return overwrite_in_place(pkg, bytes); }, true},
        {"the same bytes put in its place", [&] { return replace_with(bytes); }, true},
        {"other bytes of the same length", [&] { return overwrite_in_place(pkg, other); }, false},
        {"the announced bytes put back", [&] { return replace_with(bytes); }, true},
        {"a byte more", [&] { return overwrite_in_place(pkg, bytes + "x"); }, false},
    };
    const std::string head = "release package '" + pkg + "' changed after it was opened: ";
    for (const Touch& t : touches) {
        SCOPED_TRACE(t.what);
        bool running = apply("[]", false);
        ASSERT_TRUE(t.touch());
        if (running) {
            // What a device's extraction asks meanwhile.
            testing::internal::CaptureStdout();
            package_note_change();
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      t.same ? "" : head + "devices get the package as it was opened\n");
        }
        package_release_images();
        testing::internal::CaptureStdout();
        EXPECT_EQ(apply("[]", false), t.same);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), t.same ? "" : head + "open it again to download it\n");
        package_release_images();
    }
}

TEST_F(CommandList, ReloadFailureFailsTheStart) {
    // An init that failed keeps nothing: the start reads the file itself.
    ASSERT_TRUE(write_zip(dir_.file("pkg.zip"), with_item(sample_items(), "download.json", "", true)));
    Json::Value result;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(package_open(dir_.file("pkg.zip"), 0, 0, result));
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(apply("[]", false));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("has no download.json\n"), std::string::npos);
    EXPECT_EQ(package_archive(), nullptr);
}

TEST_F(CommandList, ReleaseEmptiesListAndClosesArchive) {
    open(kModemAp);
    ASSERT_TRUE(apply("[]", false));
    static int released = 0;
    package_on_release([] { ++released; });
    package_release_images();
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(package_commands().isArray());
    EXPECT_EQ(package_commands().size(), 0u);
    EXPECT_EQ(package_archive(), nullptr);
    package_release_images();  // a second release does nothing more
}

TEST_F(CommandList, NoReopenWhileADownloadRuns) {
    open(kModemAp);
    ASSERT_TRUE(apply(R"(["modem"])", false));
    ASSERT_TRUE(package_in_use());
    ZipArchiveHandle archive = package_archive();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(apply("[]", false));
    Json::Value result;
    EXPECT_FALSE(package_open(dir_.file("pkg.zip"), 0, 0, result));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "download engine is running, command list not rebuilt\n"
              "download engine is running, release package not opened\n");
    // What the devices read is untouched.
    EXPECT_EQ(package_archive(), archive);
    EXPECT_EQ(words(), (std::vector<std::string>{"flash:ap", "progress:ap"}));
    package_release_images();
    EXPECT_FALSE(package_in_use());
    EXPECT_TRUE(package_open(dir_.file("pkg.zip"), 0, 0, result));
}
