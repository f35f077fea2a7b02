// Progress weights and the download command list.
#include <gtest/gtest.h>

#include "base/json_text.h"
#include "release/download_commands.h"
#include "release_rows.h"
#include "test_util.h"

namespace {

// Builds a release with two sized images, img at 1000 bytes and big at 5000, under a flat layout
// whose "data" partition the weights below show as 4096 bytes; the given JSON text becomes the
// description's commands, so each test picks only its command list.
Release release_with(const char* commands) {
    Release r = release_of(parse_json(R"({
      "values": {"version": "1.0"},
      "images": [{"name": "img", "image": "img.bin"}, {"name": "big", "image": "big.bin"}]
    })"));
    r.partitions = {layout_row("all", "group", 0, 8192, 0), layout_row("data", "raw", 0, 4096, 1)};
    sized_image(r, "img", 1000);
    sized_image(r, "big", 5000);
    r.description["commands"] = parse_json(commands);
    return r;
}

TEST(DownloadCommands, WeightsAndObjects) {
    // Traced total: flash img into "data" weighs image plus partition, 1000 + 4096 = 5096; flash
    // img into "elsewhere", a partition the layout lacks, weighs the image alone, 1000; erase
    // "data" weighs 4096; boot, fuse and reboot add nothing; 5096 + 1000 + 4096 = 10192.
    Release r = release_with(R"([
      {"command": "progress", "type": "value", "name": "weight", "group": 0},
      {"command": "require", "type": "value", "name": "missing", "productionOnly": false},
      {"command": "flash", "type": "image", "name": "img", "partition": "data", "group": "1"},
      {"command": "flash", "type": "image", "name": "img", "partition": "elsewhere"},
      {"command": "erase", "partition": "data", "group": 2},
      {"command": "boot", "type": "image", "name": "img", "partition": "ignored"},
      {"command": "fuse", "type": "image", "name": "nosuch"},
      {"command": "reboot", "type": "whatever", "name": "x"}])");
    testing::internal::CaptureStdout();
    // Weights run before the build because the progress command in d[0] carries the total that
    // this step stores under values.weight.
    ASSERT_EQ(release_compute_weights(r), 0);
    ASSERT_EQ(release_build_download_commands(r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Calculating total progress weight ...\nDone.\nGenerating download commands ...\nDone.\n");
    EXPECT_EQ(r.description["values"]["weight"].asUInt64(), 5096u + 1000u + 4096u);
    const Json::Value& d = r.download;
    // One output object per command, in command order, even for commands left with nothing but
    // command and group.
    ASSERT_EQ(d.size(), 8u);
    // Groups come out as strings: the number 0 becomes "0", the text "1" stays "1", and a command
    // without a group gets "".
    EXPECT_EQ(json_styled(d[0]), json_styled(parse_json(
        R"({"command": "progress", "group": "0", "name": "weight", "value": 10192})")));
    EXPECT_EQ(json_styled(d[1]), json_styled(parse_json(
        R"({"command": "require", "group": "", "name": "missing", "value": null, "productionOnly": false})")));
    EXPECT_EQ(json_styled(d[2]), json_styled(parse_json(
        R"({"command": "flash", "group": "1", "image": "img.bin", "partition": "data", "weight": 5096})")));
    EXPECT_EQ(d[3]["weight"].asUInt64(), 1000u);  // partition not listed: image only
    EXPECT_EQ(json_styled(d[4]), json_styled(parse_json(
        R"({"command": "erase", "group": "2", "partition": "data", "weight": 4096})")));
    // boot keeps its image file but drops the partition; fuse naming no known image keeps no image
    // member, and reboot with an unknown type keeps only command and group.
    EXPECT_EQ(json_styled(d[5]), json_styled(parse_json(R"({"command": "boot", "group": "", "image": "img.bin"})")));
    EXPECT_EQ(json_styled(d[6]), json_styled(parse_json(R"({"command": "fuse", "group": ""})")));
    EXPECT_EQ(json_styled(d[7]), json_styled(parse_json(R"({"command": "reboot", "group": ""})")));
    // Members in byte order, as the download side's tools expect.
    EXPECT_LT(json_styled(d[2]).find("\"command\""), json_styled(d[2]).find("\"weight\""));
}

TEST(DownloadCommands, Failures) {
    // Each case is refused by one of the two steps: big at 5000 bytes cannot fit the 4096-byte
    // "data", "upload" and "reject" are not commands, and progress and flash each want a type they
    // were not given.
    struct Case { const char* commands; const char* line; } cases[] = {
        {R"([{"command": "flash", "type": "image", "name": "big", "partition": "data"}])",
         "error: partition \"data\" too small to hold image with id \"big\".\n"},
        {R"([{"command": "upload", "type": "image", "name": "img"}])", "error: unknown command \"upload\".\n"},
        {R"([{"command": "reject", "type": "value", "name": "v"}])", "error: unknown command \"reject\".\n"},
        {R"([{"command": "progress", "type": "image", "name": "img"}])",
         "error: unknown value type for command \"progress\".\n"},
        {R"([{"command": "flash", "type": "value", "name": "img", "partition": "x"}])",
         "error: unknown value type for command \"flash\".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        Release r = release_with(c.commands);
        testing::internal::CaptureStdout();
        int result = release_compute_weights(r);
        // The build runs only if weights passed, as in real use, so the case holds whichever step
        // refuses it.
        if (result == 0) result = release_build_download_commands(r);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, -1);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // A refused command list leaves download null rather than partly built.
        EXPECT_TRUE(r.download.isNull());
    }
}

TEST(DownloadCommands, WeightsNeedTheFlatListAndFit32Bits) {
    Release tree = release_with(R"([{"command": "erase", "partition": "data"}])");
    // With the flat rows gone, a partitions tree in the description does not suffice: weighing an
    // erase needs the laid-out list.
    tree.partitions.reset();
    tree.description["partitions"] = parse_json(R"({"partitions": []})");
    testing::internal::CaptureStdout();
    EXPECT_EQ(release_compute_weights(tree), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("error: partitions are not laid out"), std::string::npos);

    // Row 1 is "data"; two erases of 0x80000000 bytes each add up to 0x100000000, one past the
    // largest 32-bit value, so the total is refused.
    Release huge = release_with(R"([{"command": "erase", "partition": "data"}, {"command": "erase", "partition": "data"}])");
    (*huge.partitions)[1].size = 0x80000000u;
    testing::internal::CaptureStdout();
    EXPECT_EQ(release_compute_weights(huge), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("error: total progress weight too large.\n"), std::string::npos);

    // Without flash or erase commands the layout is not needed.
    Release plain = release_with(R"([{"command": "reboot"}])");
    plain.partitions.reset();
    plain.description["partitions"] = parse_json(R"({"partitions": []})");
    testing::internal::CaptureStdout();
    EXPECT_EQ(release_compute_weights(plain), 0);
    // Read only to end the capture; this output is not checked.
    testing::internal::GetCapturedStdout();
}

}  // namespace
