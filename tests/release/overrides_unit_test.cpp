// The release overrides: erase options, fuse commands kept only with secure
// boot, variant and custom image paths.
#include "release/release_overrides.h"

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "json_expect.h"

#include "config_fixture.h"
#include "base/json_text.h"
#include "release/config_dir.h"

namespace {

using test_json::parse;

// "command group partition" per command, for compact comparisons.
std::string summary(const Json::Value& commands) {
    // Each command becomes "command[group]" followed by its partition when it has one, and every
    // entry ends with a space, so expected strings carry a trailing space.
    std::string out;
    for (const auto& c : commands) {
        out += c["command"].asString() + "[" + c["group"].asString() + "]";
        if (!c["partition"].isNull()) out += c["partition"].asString();
        out += " ";
    }
    return out;
}

// Two flashes, each with a flash-format partition that has children, and commands in groups 0, 1,
// 1, 2 with the two flash commands sharing group 1.
Json::Value erase_release() {
    return parse(R"({
      "flashes": [{"name": "nand"}, {"name": "nor"}],
      "partitions": {"name": "l", "partitions": [
         {"name": "nand", "format": "flash", "partitions": [{"name": "system"}]},
         {"name": "nor", "format": "flash", "partitions": [{"name": "boot"}]}]},
      "commands": [
        {"command": "progress", "group": "0"},
        {"command": "flash", "group": "1", "partition": "system", "name": "sys"},
        {"command": "flash", "group": "1", "partition": "data"},
        {"command": "reboot", "group": "2"}]})");
}

// Traced from the rows: with all set, one erase per entry of "flashes" is inserted in the first
// flash-type command's group and that command and every later one move up one group (1 to 2, 2 to
// 3); with only set as well, everything from the first flash-type command on is dropped and the
// flash partitions lose their children; only without all changes nothing.
TEST(ReleaseEraseOptions, Table) {
    struct Case {
        bool all, only;
        const char* commands;  // null: the erase_release() commands
        const char* expected;
        bool children_dropped;
    } cases[] = {
        {false, false, nullptr, "progress[0] flash[1]system flash[1]data reboot[2] ", false},
        {false, true, nullptr, "progress[0] flash[1]system flash[1]data reboot[2] ", false},
        {true, false, nullptr,
         "progress[0] erase[1]nand erase[1]nor flash[2]system flash[2]data reboot[3] ", false},
        {true, true, nullptr, "progress[0] erase[1]nand erase[1]nor ", true},
        // no flash-type command: unchanged, but eraseAllOnly still cuts the layout
        {true, true, R"([{"command":"progress","group":"0"},{"command":"reboot","group":"5"}])",
         "progress[0] reboot[5] ", true},
        {true, false, R"([{"command":"progress","group":"0"},{"command":"reboot","group":"5"}])",
         "progress[0] reboot[5] ", false},
        // first flash-type command is an erase: kept behind the new ones, shifted
        {true, false, R"([{"command":"erase","group":" 3x","partition":"data"},{"command":"reboot","group":"-1"}])",
         "erase[ 3x]nand erase[ 3x]nor erase[4]data reboot[0] ", false},
    };
    for (const auto& c : cases) {
        Json::Value r = erase_release();
        // A case's own command list replaces the template's, keeping its flashes and layout.
        if (c.commands) r["commands"] = parse(c.commands);
        ASSERT_TRUE(release_apply_erase_options(r, c.all, c.only));
        EXPECT_EQ(summary(r["commands"]), c.expected) << c.all << c.only;
        // Both flash partitions are checked, because the children are dropped from each or from
        // none.
        EXPECT_EQ(r["partitions"]["partitions"][0].isMember("partitions"), !c.children_dropped);
        EXPECT_EQ(r["partitions"]["partitions"][1].isMember("partitions"), !c.children_dropped);
    }
}

TEST(ReleaseEraseOptions, NewCommandsAndCopies) {
    Json::Value r = erase_release();
    ASSERT_TRUE(release_apply_erase_options(r, true, false));
    const Json::Value& erase = r["commands"][1];
    // An inserted erase holds exactly these three members, with its group kept a string like the
    // template's groups.
    EXPECT_EQ(erase.getMemberNames(), (std::vector<std::string>{"command", "group", "partition"}));
    EXPECT_TRUE(erase["group"].isString());
    // Index 3 is the "sys" flash command shifted past the two new erases.
    EXPECT_EQ(r["commands"][3]["name"].asString(), "sys");  // copies keep their other members
}

TEST(ReleaseEraseOptions, EmptyFlashesStillShiftAndBadGroupFails) {
    Json::Value r = erase_release();
    // With no flashes, no erase is inserted, yet the later groups are still shifted by one.
    r["flashes"] = Json::Value(Json::arrayValue);
    ASSERT_TRUE(release_apply_erase_options(r, true, false));
    EXPECT_EQ(summary(r["commands"]), "progress[0] flash[2]system flash[2]data reboot[3] ");

    r = erase_release();
    // Shifting must parse each later group, so a non-numeric one makes the call fail with a
    // printed error.
    r["commands"][3]["group"] = "later";
    std::string out = captured_stdout([&] { EXPECT_FALSE(release_apply_erase_options(r, true, false)); });
    EXPECT_EQ(out, "error: command group \"later\" is not a number.\n");
    // eraseAllOnly never reads the later groups.
    r = erase_release();
    r["commands"][3]["group"] = "later";
    // The reboot that holds the bad group is dropped along with everything from the first flash
    // command on.
    EXPECT_TRUE(release_apply_erase_options(r, true, true));
}

TEST(ReleaseFuseCommands, KeptOnlyWithSecureBoot) {
    // Two fuse commands (the second without a group) around one flash command.
    const char* commands = R"([{"command":"fuse","group":"0"},{"command":"flash","group":"1"},{"command":"fuse"}])";
    for (const char* secure : {"true", "false", "null", "missing"}) {
        Json::Value r;
        r["commands"] = parse(commands);
        if (std::string(secure) != "missing") r["secureBoot"] = parse(secure);
        release_drop_fuse_commands(r);
        // Only a secureBoot of JSON true keeps both fuses; false, null and an absent member each
        // remove both and leave the flash command.
        EXPECT_EQ(r["commands"].size(), std::string(secure) == "true" ? 3u : 1u) << secure;
    }
}

// Two input entries share the name "boot" so tests can see an override reach every entry of a
// name; "fw" is an output without a path, and "rd" an output with "use" and "path".
class ReleaseImageOverrides : public testing::Test {
protected:
    TempTree tree;
    void SetUp() override {
        release_set_config_root(tree.root());
        // Files under the config root's "images/" that the overrides may name.
        tree.write("images/boot-dev.img", "x");
        tree.write("images/only-under-root.img", "y");
    }
    Json::Value images() {
        return parse(R"({"images": [
            {"name": "boot", "io": "in", "image": "boot.img", "path": "/orig"},
            {"name": "boot", "io": "in", "image": "boot2.img"},
            {"name": "fw", "io": "out", "format": "fip", "image": "fw.img"},
            {"name": "rd", "io": "out", "format": "rd", "use": "a", "path": "keep"}]})");
    }
};

TEST_F(ReleaseImageOverrides, VariantImagesChangeEveryMatchingEntry) {
    Json::Value r = images();
    ASSERT_TRUE(release_apply_variant_images(r, parse(R"([
        {"name": "boot", "image": "boot-dev.img", "path": "boot-dev.img"},
        {"name": "rd", "use": "b", "path": "boot-dev.img", "image": "ignored"},
        {"name": "fw", "use": "b", "image": "ignored"}])"), "variant \"v\""));
    const Json::Value& im = r["images"];
    // For the "boot" inputs, "image" is taken from the variant and "path" is resolved under the
    // config root's "images/" to an absolute path, on both entries of the name.
    EXPECT_EQ(im[0]["image"].asString(), "boot-dev.img");
    EXPECT_EQ(im[0]["path"].asString(), tree.root() + "/images/boot-dev.img");
    EXPECT_EQ(im[1]["path"].asString(), tree.root() + "/images/boot-dev.img");
    // For the outputs, neither "image" nor a path reaches either entry; "use" is taken by "rd" but
    // not added to "fw".
    EXPECT_EQ(im[2]["image"].asString(), "fw.img");
    EXPECT_FALSE(im[2].isMember("use"));
    EXPECT_EQ(im[3]["use"].asString(), "b");
    EXPECT_EQ(im[3]["path"].asString(), "keep");
    EXPECT_EQ(im[3]["image"].asString(), "");
}

// An entry that reaches no image, or no file, would leave the template's
// image in the variant's package.
TEST_F(ReleaseImageOverrides, VariantImagesThatReachNothingAreRefused) {
    struct Case {
        const char* entries;
        std::string line;
    } cases[] = {
        {R"([{"name": "none", "image": "x"}])",
         "error: variant \"v\" changes image \"none\", which the template's \"images\" lack.\n"},
        {R"([{"name": "boot", "path": "absent.img"}])",
         "error: variant \"v\" gives image \"boot\" the path \"absent.img\", which names no file: \"" + tree.root() +
             "/images/absent.img\": No such file or directory.\n"},
        {R"([{"name": "boot", "path": "../x"}])",
         "error: config path \"../x\" refused: a name below \"images/\" must be relative and hold no \"..\".\n"},
    };
    for (const Case& c : cases) {
        Json::Value r = images();
        std::string out =
            captured_stdout([&] { EXPECT_FALSE(release_apply_variant_images(r, parse(c.entries), "variant \"v\"")); });
        EXPECT_EQ(out, c.line) << c.entries;
        // After a refusal the first "boot" entry still has its original path.
        EXPECT_EQ(r["images"][0]["path"].asString(), "/orig") << c.entries;
    }
}

TEST_F(ReleaseImageOverrides, CustomPaths) {
    // The working directory is saved because the test moves into a temporary one and must move
    // back at the end.
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    TempTree here;
    ASSERT_EQ(chdir(here.root().c_str()), 0);
    // The same name also exists under the config root's "images/", so the expected paths show
    // which place is searched first.
    here.write("boot-dev.img", "local");

    Json::Value r = images();
    // A name with no image, like "unknown", is passed over without failing the call.
    ASSERT_TRUE(release_apply_image_paths(r, parse(R"({
        "boot": "boot-dev.img", "fw": "boot-dev.img", "rd": "x", "unknown": "y"})")));
    const Json::Value& im = r["images"];
    // relative to the working directory first, both entries of the name
    EXPECT_EQ(im[0]["path"].asString(), here.root() + "/boot-dev.img");
    EXPECT_EQ(im[1]["path"].asString(), here.root() + "/boot-dev.img");
    // Output entries are left alone: "fw" gets no path and "rd" keeps "keep".
    EXPECT_FALSE(im[2].isMember("path"));
    EXPECT_EQ(im[3]["path"].asString(), "keep");

    r = images();
    // A name that is not in the working directory falls back to the config root's "images/".
    ASSERT_TRUE(release_apply_image_paths(r, parse(R"({"boot": "only-under-root.img"})")));
    EXPECT_EQ(r["images"][0]["path"].asString(), tree.root() + "/images/only-under-root.img");
    r = images();
    // A path found in neither place is still resolved against the working directory, with "sub/.."
    // removed, although neither "sub" nor the file exists.
    ASSERT_TRUE(release_apply_image_paths(r, parse(R"({"boot": "sub/../nowhere.img"})")));
    EXPECT_EQ(r["images"][0]["path"].asString(), here.root() + "/nowhere.img");
    r = images();
    // A null override set succeeds and changes nothing.
    EXPECT_TRUE(release_apply_image_paths(r, Json::Value()));
    EXPECT_EQ(r["images"][0]["path"].asString(), "/orig");
    // An absolute path with one 300-character component is refused.
    EXPECT_FALSE(release_apply_image_paths(r, parse(R"({"boot": "/)" + std::string(300, 'a') + "\"}")));
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
