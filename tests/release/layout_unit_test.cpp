// Partition layout, flattening and virtual extents over small descriptions.
#include <gtest/gtest.h>

#include "release/partition_layout.h"
#include "release/virtual_extents.h"
#include "release_rows.h"
#include "test_util.h"

namespace {

// There is one 8 MiB flash with 128 KiB erase blocks and a vstart. "kernel" has no size, so its
// size must come from image "k", which is flashed to it. "rootfs" has size "-1", so it takes
// whatever the flash has left.
Release one_flash_release() {
    Release release = release_of(parse_json(R"({
      "flashes": [{"name": "nand", "flash": {"flashSize": "8MiB", "pebSize": "128KiB"}}],
      "partitions": {"name": "layout", "partitions": [
        {"name": "nand", "format": "flash", "vstart": "0x100000", "partitions": [
          {"name": "boot", "format": "raw", "size": "256KiB"},
          {"name": "kernel", "format": "raw"},
          {"name": "ptable", "format": "raw", "size": "64KiB"},
          {"name": "rootfs", "format": "ubi", "size": "-1"}]}]},
      "commands": [{"command": "flash", "type": "image", "name": "k", "partition": "kernel"},
                   {"command": "flash", "type": "image", "name": "r", "partition": "rootfs"}],
      "images": [{"name": "k", "image": "k.bin"}, {"name": "r", "image": "r.bin"}]
    })"));
    // The image sizes drive layout: 1000000 bytes round up to 8 erase blocks, giving kernel
    // 1048576.
    sized_image(release, "k", 1000000);
    sized_image(release, "r", 5000);
    return release;
}

// Flattening adds a root "group" row named "all" at depth 0 that spans the flash. The auto-sized
// rootfs gets 8388608 - 1376256 = 7012352.
TEST(PartitionLayout, SizesDerivedAutoAndFlattenedInPreOrder) {
    Release release = one_flash_release();
    ASSERT_EQ(ptable_build_group(release), 0);
    ASSERT_TRUE(release.partitions);
    const std::vector<LayoutRow>& list = *release.partitions;
    ASSERT_EQ(list.size(), 6u);
    struct Row { const char* name; uint64_t start, size; int depth; };
    const Row rows[] = {{"all", 0, 8388608, 0},        {"nand", 0, 8388608, 1},
                        {"boot", 0, 262144, 2},        {"kernel", 262144, 1048576, 2},
                        {"ptable", 1310720, 65536, 2}, {"rootfs", 1376256, 7012352, 2}};
    for (unsigned i = 0; i < 6; ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(list[i].name, rows[i].name);
        EXPECT_EQ(list[i].start, rows[i].start);
        EXPECT_EQ(list[i].size, rows[i].size);
        EXPECT_EQ(list[i].depth, rows[i].depth);
    }
    EXPECT_EQ(list[0].format, "group");

    // The root row has no vstart, so it is all ones. A row's vstart is the flash vstart plus its
    // start. The vsize is the size of the flashed image if there is one, the table size for
    // "ptable", and otherwise the partition size. The ubi partition keeps its size even though
    // image "r" is only 5000 bytes.
    ptable_compute_vsizes(*release.partitions, release);
    EXPECT_EQ(list[0].vstart, ~uint64_t(0));
    EXPECT_EQ(list[1].vstart, 0x100000u);
    EXPECT_EQ(list[3].vstart, 0x100000u + 262144);
    EXPECT_EQ(list[2].vsize, 262144u);    // no image: its size
    EXPECT_EQ(list[3].vsize, 1000000u);   // the flashed image
    EXPECT_EQ(list[4].vsize, 2184u);      // the table itself
    EXPECT_EQ(list[5].vsize, 7012352u);   // ubi keeps its size
}

TEST(PartitionLayout, TwoFlashesAndPartNodes) {
    Release release = release_of(parse_json(R"({
      "flashes": [{"name": "a", "flash": {"flashSize": 65536, "pebSize": 4096}},
                  {"name": "b", "flash": {"flashSize": "0x8000", "pebSize": 4096}}],
      "partitions": {"partitions": [
        {"name": "a", "format": "flash", "partitions": [
          {"name": "x", "format": "raw", "size": 4096},
          {"name": "grp", "format": "part", "partitions": [
            {"name": "g1", "format": "raw", "size": 8192}, {"name": "g2", "format": "raw", "size": 4096}]}]},
        {"name": "b", "format": "flash", "partitions": [{"name": "y", "format": "raw", "size": "-1"}]}]}
    })"));
    ASSERT_EQ(ptable_build_group(release), 0);
    const std::vector<LayoutRow>& l = *release.partitions;
    ASSERT_EQ(l.size(), 8u);
    // The root spans both flashes: 65536 + "0x8000" (32768).
    EXPECT_EQ(l[0].size, 65536u + 32768u);
    EXPECT_EQ(l[3].name, "grp");
    // A part's size is the sum of its children: 8192 + 4096.
    EXPECT_EQ(l[3].size, 12288u);
    EXPECT_EQ(l[4].start, 4096u);  // continues the part's start
    // g2 follows g1 inside the part: 4096 + 8192.
    EXPECT_EQ(l[5].start, 12288u);
    EXPECT_EQ(l[5].depth, 3);
    EXPECT_EQ(l[6].name, "b");
    EXPECT_EQ(l[7].start, 0u);     // a new flash starts at 0
    // y is auto-sized and takes all 32768 bytes of flash b.
    EXPECT_EQ(l[7].size, 32768u);

    ptable_compute_vsizes(*release.partitions, release);
    // Flash b has no vstart, so its rows have none either.
    EXPECT_EQ(l[7].vstart, ~uint64_t(0));
}

TEST(PartitionLayout, RefusedLayouts) {
    // "8MiB" fills the flash and leaves the auto size 0. "9MiB" overflows it. "p" has no size and
    // no image to derive one from. A part whose only child is auto-sized ends up with size 0.
    struct Case { const char* children; const char* line; } cases[] = {
        {R"([{"name":"p","size":"-1"},{"name":"q","size":"-1"}])", "only one auto size"},
        {R"([{"name":"p","size":"8MiB"},{"name":"q","size":"-1"}])", "size too small"},
        {R"([{"name":"p","size":"9MiB"}])", "size too small"},
        {R"([{"name":"p"}])", "can not find image size for partition p"},
        {R"([{"name":"pp","format":"part","partitions":[{"name":"c","size":"-1"}]}])", "partition(pp) size should > 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        Release release = release_of(parse_json(std::string(R"({"flashes":[{"name":"f","flash":{"flashSize":"8MiB","pebSize":4096}}],
          "partitions":{"partitions":[{"name":"f","format":"flash","partitions":)") + c.children + "}]}}"));
        testing::internal::CaptureStdout();
        EXPECT_EQ(ptable_build_group(release), -1);
        std::string out = testing::internal::GetCapturedStdout();
        // Only part of the message is matched, since both "size too small" cases print more around
        // it.
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_FALSE(release.partitions);  // nothing laid out on failure
    }
    Release release = release_of(parse_json(R"({"flashes":[{"name":"f","flash":{"flashSize":4096}}],
        "partitions":{"partitions":[{"name":"f","format":"part"}]}})"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ptable_build_group(release), -1);
    // A first-level node must be a flash. A part is refused there.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: the first level partition format must be \"flash\"\n");
}

// A variant's partition changes and the fota list reach every node: inside
// a flash, below a part, the flashes themselves.
TEST(PartitionLayout, FindPartitionSearchesEveryLevel) {
    // "inner" sits inside a flash and "leaf" sits below a part, one level each.
    Json::Value root = parse_json(R"({"partitions":[
        {"name":"nand","format":"flash","partitions":[{"name":"inner"}]},
        {"name":"grp","format":"part","partitions":[{"name":"leaf"}]}]})");
    ASSERT_NE(ptable_find_partition(root, "nand"), nullptr);
    EXPECT_EQ(ptable_find_partition(root, "inner"), &root["partitions"][0]["partitions"][0]);
    EXPECT_EQ(ptable_find_partition(root, "none"), nullptr);
    // The returned pointer refers into root itself, so the write through it shows up in root.
    Json::Value* leaf = ptable_find_partition(root, "leaf");
    ASSERT_NE(leaf, nullptr);
    (*leaf)["size"] = 5;
    EXPECT_EQ(root["partitions"][1]["partitions"][0]["size"].asInt(), 5);
}

}  // namespace
