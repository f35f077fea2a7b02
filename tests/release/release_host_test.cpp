// Release generation through the library's exports, the package read back
// with the zip library and with python's zipfile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <map>
#include <functional>

#include "dev_keys.h"
#include "engine_host.h"
#include "package_reader.h"
#include "release_host.h"
#include "sparse_builder.h"
#include "test_util.h"
#include "ubi_image_reader.h"

namespace {

Json::Value parse(const std::string& text) { return parse_json(text); }

// Each byte is seed plus i mod 7, so pattern(9, 'a') is "abcdefgab". Any shift by a length that is
// not a multiple of 7 changes the bytes, so an image placed at a wrong offset cannot compare equal
// by chance.
std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 7);
    return s;
}

// Reads four bytes at `at` as a little-endian word; the caller keeps at + 4 within b. Each byte
// goes through uint8_t first so that a char above 0x7F is not sign-extended into the higher bits.
// Example: the bytes 2C 00 F1 00 give 0x00F1002C.
uint32_t le32(const std::string& b, size_t at) {
    auto u = [&](size_t i) { return uint32_t(uint8_t(b[at + i])); };
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

// A configuration with a fota group, a derived and an auto size, secure boot.
std::string make_config() {
    // The root is named only by the process id, so every make_config call in one test process
    // writes the same directory again. Files added by make_rd_config or make_secure_config
    // therefore stay for the later tests of that process.
    std::string root = testing::TempDir() + "/fota_config_" + std::to_string(getpid());
    // The 4 KiB pebSize is the unit that an image-sized partition rounds up to. With it, the
    // 10000-byte kernel gets a 12288-byte partition in the table below.
    write_file(root + "/config/flash/nand.json", R"({"name": "nand-1m", "type": "nand", "erasedValue": "0xFF",
        "pebSize": "4KiB", "minIoSize": 2048, "flashSize": "1MiB",
        "devices": [{"name": "chip", "vendorId": "0x2C", "deviceId": "0xDA"}]})");
    // Offsets follow from the sizes. ptable is at 0 and finf at 16384. kernel is at 32768 and
    // takes the size of its image. grp starts at 45056 and holds a and b, 2 × 16384 bytes. data
    // ("-1") takes the rest of the 1 MiB flash from 77824. Every virtual start is 0x100000 plus
    // these.
    write_file(root + "/config/partition/layout.json", R"({"name": "l", "partitions": [
        {"name": "nand0", "format": "flash", "vstart": "0x100000", "partitions": [
          {"name": "ptable", "format": "raw", "size": "16KiB"},
          {"name": "finf", "format": "raw", "size": "16KiB"},
          {"name": "kernel", "format": "raw"},
          {"name": "grp", "format": "part", "partitions": [
            {"name": "a", "format": "raw", "size": "16KiB"}, {"name": "b", "format": "raw", "size": "16KiB"}]},
          {"name": "data", "format": "raw", "size": "-1"}]}]})");
    // The fota list is in the order grp, kernel, data, and fota.json keeps that order. Because
    // secureBoot is set, the fuse image carries the root key's hash. The version "2.0" becomes the
    // value of the require command.
    write_file(root + "/config/product/p.json", R"({"name": "p1", "template": "t", "version": "2.0",
        "version-bootrom": "B1", "keyAlg": "rsa", "secureBoot": true, "layout": "l",
        "flashes": [{"name": "nand0", "flash": "nand-1m"}], "fota": ["grp", "kernel", "data"]})");
    // Secure boot fuses the hash of the root key's public key.
    write_file(root + "/config/security/rsa.json",
               R"({"keyAlg": "rsa", "keys": [{"option": "--rot-key", "param": "rot.pem"}], "rootPkHash": "hash.bin"})");
    // hash.bin is computed from the generated key, so the hash in the fuse image and the signing
    // key agree. The test later reads bytes 64 to 96 of fuse.img back against it.
    EXPECT_TRUE(dev_keys::make_key(root + "/config/security/key/rot.pem"));
    write_file(root + "/config/security/key/hash.bin", dev_keys::root_key_hash(root + "/config/security/key/rot.pem"));
    // Images with io "out" are built by the engine, and those with io "in" are read from the
    // images directory. download.json gets one entry per command, 11 here. The progress command's
    // value is the sum of the weights of all entries.
    write_file(root + "/config/template/t.json", R"({"name": "t", "values": {},
      "images": [
        {"name": "partition", "image": "partition.bin", "io": "out", "format": "aptb"},
        {"name": "finf", "image": "finf.img", "io": "out", "format": "finf"},
        {"name": "fuse", "image": "fuse.img", "io": "out", "format": "fuse"},
        {"name": "kernel", "image": "kernel.img", "io": "in"},
        {"name": "a", "image": "a.img", "io": "in"},
        {"name": "b", "image": "b.img", "io": "in"}],
      "commands": [
        {"command": "require", "type": "value", "name": "version", "group": "0"},
        {"command": "progress", "type": "value", "name": "weight", "group": "0"},
        {"command": "partition", "type": "image", "name": "partition", "group": "1"},
        {"command": "flash", "type": "image", "name": "partition", "partition": "ptable", "group": "2"},
        {"command": "flash", "type": "image", "name": "finf", "partition": "finf", "group": "2"},
        {"command": "flash", "type": "image", "name": "kernel", "partition": "kernel", "group": "2"},
        {"command": "flash", "type": "image", "name": "a", "partition": "a", "group": "3"},
        {"command": "flash", "type": "image", "name": "b", "partition": "b", "group": "3"},
        {"command": "erase", "partition": "data", "group": "3"},
        {"command": "fuse", "type": "image", "name": "fuse", "group": "4"},
        {"command": "reboot", "group": "5"}]})");
    // 10000 bytes is not a multiple of 4096, so the kernel shows rounding. 5000 bytes leaves most
    // of a's 16 KiB partition unfilled. 8192 bytes is exactly two 4 KiB blocks.
    write_file(root + "/images/kernel.img", pattern(10000, 'k'));
    write_file(root + "/images/a.img", pattern(5000, 'a'));
    write_file(root + "/images/b.img", pattern(8192, 'b'));
    return root;
}

// One row of the partition table as table_rows decodes it. Each number is a raw little-endian
// word. depth is 0 for the top "all" row and grows by one per nesting level. vsize is the length
// of the image in the partition, not the partition's size.
struct Row {
    std::string name, format;
    uint32_t start, size, vstart, vsize, depth;
};

// The table starts with a 4-byte magic and then the row count at offset 4. Each row is 68 bytes
// from offset 8: a 32-byte name, a 16-byte format, and five words at 48 to 64. strnlen keeps a
// name without a terminator inside its field. The count is capped at 32 rows, and 8 + 32 × 68 =
// 2184 is the table size the tests expect.
std::vector<Row> table_rows(const std::string& b) {
    std::vector<Row> rows;
    for (uint32_t i = 0; i < le32(b, 4) && i < 32; ++i) {
        size_t r = 8 + 68 * i;
        rows.push_back({std::string(b.c_str() + r, strnlen(b.c_str() + r, 32)),
                        std::string(b.c_str() + r + 32, strnlen(b.c_str() + r + 32, 16)), le32(b, r + 48),
                        le32(b, r + 52), le32(b, r + 56), le32(b, r + 60), le32(b, r + 64)});
    }
    return rows;
}

// Every entry deflated and aligned for both readers; the names the commands
// and the fota list use, plus the two scripts, and nothing else.
void expect_package(const std::string& out, const std::set<std::string>& names, PackageEntries& z) {
    // Entries are compared as a set, so their order does not matter. The size check after it
    // catches a name stored twice, which the set would collapse into one.
    z = read_package_ziparchive(out);
    ASSERT_TRUE(z.opened);
    std::set<std::string> got(z.order.begin(), z.order.end());
    EXPECT_EQ(got, names);
    EXPECT_EQ(z.order.size(), names.size());
    // The zip-archive reader must give real bytes for every entry. An entry that reads back as the
    // "<not deflated>" marker fails and is named in the message.
    for (auto& [name, bytes] : z.files) EXPECT_NE(bytes, "<not deflated>") << name;
    // This is a second, independent reader of the same file. Method 8 is the zip format's deflate
    // method. "aligned" is the python reader's own check of each entry's data offset.
    Json::Value py = read_package_python(out);
    ASSERT_TRUE(py.isObject());
    EXPECT_TRUE(py["crc_ok"].asBool());
    EXPECT_EQ(py["entries"].size(), names.size());
    for (const Json::Value& e : py["entries"]) {
        EXPECT_EQ(e["method"].asInt(), 8) << e["name"];
        EXPECT_TRUE(e["aligned"].asBool()) << e["name"];
    }
    // Both readers must give exactly the same bytes for download.json, not merely bytes that parse
    // to equal JSON.
    EXPECT_EQ(py["files"]["download.json"].asString(), z.files["download.json"]);
    EXPECT_TRUE(unzip_tests_ok(out));
}

// Adds the "weight" of every command. An entry without one, such as the progress command itself,
// reads as 0 from jsoncpp's null value, so the sum covers only the weighted commands.
uint64_t weight_sum(const Json::Value& download) {
    uint64_t sum = 0;
    for (const Json::Value& c : download) sum += c["weight"].asUInt64();
    return sum;
}

TEST(ReleaseHost, FotaGroupPackage) {
    std::string config = make_config();
    std::string out = config + "/out.zip";
    Json::Value request = release_request(config, "p1", out);
    // generate returns the JSON of event 8. A missing "error" member is what marks success.
    Json::Value done = generate(request);
    EXPECT_FALSE(done.isMember("error")) << json_text(done);
    std::string all = log_text();
    // The nesting shows that the group image is built from its children and that already generated
    // images are reused. The order follows the fota list, grp before kernel. data has no image, so
    // it gets no line.
    const char* expected =
        "  Generating fota images ...\n"
        "    Generating group image \"grp.img\" with id \"grp\" ...\n"
        "      Using already opened/generated image \"a.img\" with id \"a\" ...\n"
        "      Done.\n"
        "      Using already opened/generated image \"b.img\" with id \"b\" ...\n"
        "      Done.\n"
        "    Done.\n"
        "    Using already opened/generated image \"kernel.img\" with id \"kernel\" ...\n"
        "    Done.\n"
        "  Done.\n"
        "Done.\n"
        "Calculating total progress weight ...\n";
    // The block is searched for, not compared whole, because other log lines come before and after
    // it.
    EXPECT_NE(all.find(expected), std::string::npos) << all;
    EXPECT_NE(all.find("Release package generated successfully!\n"), std::string::npos);

    PackageEntries z;
    // grp.img and fota.json exist only because of the fota list. data appears in fota.json but
    // adds no entry, since nothing is built for it.
    expect_package(out, {"partition.bin", "finf.img", "fuse.img", "kernel.img", "a.img", "b.img", "grp.img",
                         "download.json", "fota.json"}, z);

    const std::string& table = z.files["partition.bin"];
    // The table always has 32 row slots whatever the row count: 8 + 32 × 68 = 2184, here with only
    // 9 rows used.
    ASSERT_EQ(table.size(), 2184u);
    EXPECT_EQ(table.substr(0, 4), "BTPA");
    std::vector<Row> rows = table_rows(table);
    // `none` is the virtual start of the top "all" row. `base` is the vstart of the layout's
    // flash.
    const uint32_t none = 0xFFFFFFFF, base = 0x100000;
    // kernel's size of 12288 is its 10000 bytes rounded up to 4 KiB. ptable's vsize of 2184 is the
    // table itself. grp and a share the start 45056. data's size is 1048576 − 77824 = 970752.
    std::vector<Row> want = {
        {"all", "group", 0, 1048576, none, 1048576, 0},
        {"nand0", "flash", 0, 1048576, base, 1048576, 1},
        {"ptable", "raw", 0, 16384, base, 2184, 2},
        {"finf", "raw", 16384, 16384, base + 16384, 216, 2},
        {"kernel", "raw", 32768, 12288, base + 32768, 10000, 2},
        {"grp", "part", 45056, 32768, base + 45056, 32768, 2},
        {"a", "raw", 45056, 16384, base + 45056, 5000, 3},
        {"b", "raw", 61440, 16384, base + 61440, 8192, 3},
        {"data", "raw", 77824, 1048576 - 77824, base + 77824, 1048576 - 77824, 2}};
    // The size is asserted first so that the loop's indexing into `want` stays in range.
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Names the expected row in every failure inside this iteration.
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(rows[i].name, want[i].name);
        EXPECT_EQ(rows[i].format, want[i].format);
        EXPECT_EQ(rows[i].start, want[i].start);
        EXPECT_EQ(rows[i].size, want[i].size);
        EXPECT_EQ(rows[i].vstart, want[i].vstart);
        EXPECT_EQ(rows[i].vsize, want[i].vsize);
        EXPECT_EQ(rows[i].depth, want[i].depth);
    }

    // The group holds a's 5000 bytes, padded with zeros to 8192. The rest of a's 16 KiB partition
    // is the erased value 0xFF, for 8192 bytes. b's 8192 bytes follow at its offset. That makes
    // 5000 + 3192 + 8192 + 8192 = 24576 bytes: the group ends where b's image ends, not at the end
    // of b's partition.
    const std::string& group = z.files["grp.img"];
    std::string expect_group = pattern(5000, 'a') + std::string(3192, '\0') + std::string(8192, '\xFF') +
                               pattern(8192, 'b');
    EXPECT_EQ(group.size(), 24576u);
    EXPECT_TRUE(group == expect_group);
    // fuse.img is 128 bytes: 64 zero bytes, then the 32-byte root key hash, then 32 zero bytes.
    const std::string fused = dev_keys::root_key_hash(config + "/config/security/key/rot.pem");
    ASSERT_EQ(fused.size(), 32u);
    EXPECT_EQ(z.files["fuse.img"], std::string(64, '\0') + fused + std::string(32, '\0'));
    EXPECT_EQ(z.files["finf.img"].size(), 216u);

    // Each start is the partition's virtual address. grp is at 0x100000 + 45056 = 1093632, kernel
    // at 0x100000 + 32768 = 1081344, and data at 0x100000 + 77824 = 1126400. data has no "image"
    // member because nothing is built for it.
    Json::Value fota = parse(z.files["fota.json"]);
    Json::Value want_fota = parse(R"([
        {"partition": "grp", "start": 1093632, "image": "grp.img"},
        {"partition": "kernel", "start": 1081344, "image": "kernel.img"},
        {"partition": "data", "start": 1126400}])");
    EXPECT_EQ(fota, want_fota) << z.files["fota.json"];

    Json::Value download = parse(z.files["download.json"]);
    // The entries are in command order: require 0, progress 1, partition 2, then ptable, finf and
    // kernel flashes at 3 to 5, a and b at 6 and 7, erase at 8, fuse at 9, reboot at 10.
    ASSERT_EQ(download.size(), 11u);
    EXPECT_EQ(download[1]["value"].asUInt64(), weight_sum(download));
    // The kernel's flash weight is its image's bytes plus its partition's size: 10000 + 12288.
    EXPECT_EQ(download[5]["weight"].asUInt64(), 10000u + 12288u);
    // The comparison is exact, so the fuse entry must carry no weight and no partition.
    EXPECT_EQ(download[9], parse(R"({"command": "fuse", "group": "4", "image": "fuse.img"})"));
    EXPECT_EQ(download[0]["value"].asString(), "2.0");
}

// eraseAll inserts an erase of the whole flash nand0 as its own group 2 after the partition
// command. Every later group moves up by one, so 11 commands become 12.
TEST(ReleaseHost, EraseAllReshapesCommands) {
    std::string config = make_config();
    std::string out = config + "/erase.zip";
    Json::Value request = release_request(config, "p1", out);
    // Adding this member before the call is what asks for the whole-flash erase.
    request["eraseAll"] = true;
    Json::Value done = generate(request);
    ASSERT_FALSE(done.isMember("error"));
    PackageEntries z = read_package_ziparchive(out);
    Json::Value download = parse(z.files["download.json"]);
    std::vector<std::string> shape;
    // Missing members read as empty strings, so a command without a partition shows as
    // "require::0".
    for (const Json::Value& c : download)
        shape.push_back(c["command"].asString() + ":" + c["partition"].asString() + ":" + c["group"].asString());
    std::vector<std::string> want = {"require::0", "progress::0", "partition::1", "erase:nand0:2",
                                     "flash:ptable:3", "flash:finf:3", "flash:kernel:3", "flash:a:4",
                                     "flash:b:4", "erase:data:4", "fuse::5", "reboot::6"};
    EXPECT_EQ(shape, want);
    // The inserted erase weighs the whole 1 MiB flash.
    EXPECT_EQ(download[3]["weight"].asUInt64(), 1048576u);
    EXPECT_EQ(download[1]["value"].asUInt64(), weight_sum(download));
}

// With eraseAllOnly, only require, progress, partition and the nand0 erase remain. No image is
// packed except the table, and the table keeps only the "all" and flash rows.
TEST(ReleaseHost, EraseAllOnlyKeepsWholeFlashes) {
    std::string config = make_config();
    std::string out = config + "/eraseonly.zip";
    Json::Value request = release_request(config, "p1", out);
    request["eraseAll"] = true;
    request["eraseAllOnly"] = true;
    Json::Value done = generate(request);
    ASSERT_FALSE(done.isMember("error")) << json_text(done);
    PackageEntries z;
    expect_package(out, {"partition.bin", "download.json", "fota.json"}, z);
    Json::Value download = parse(z.files["download.json"]);
    ASSERT_EQ(download.size(), 4u);
    EXPECT_EQ(download[3], parse(R"({"command": "erase", "group": "2", "partition": "nand0", "weight": 1048576})"));
    // The erase is the only weighted command left, so the total equals the flash size.
    EXPECT_EQ(download[1]["value"].asUInt64(), 1048576u);
    std::vector<Row> rows = table_rows(z.files["partition.bin"]);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].name, "nand0");
    // The group is gone from the layout: its fota entry gets nothing.
    EXPECT_EQ(parse(z.files["fota.json"])[0], parse(R"({"partition": "grp"})"));
}

// request["custom"] maps an image name to another file. That file replaces both the packed bytes
// and the size derived from them.
TEST(ReleaseHost, CustomImageReplacesBytesAndWeight) {
    std::string config = make_config();
    std::string custom = config + "/other-kernel.img";
    // 20000 bytes rounds up to 5 × 4096 = 20480, so the kernel weight becomes 20000 + 20480.
    write_file(custom, pattern(20000, 'z'));
    std::string out = config + "/custom.zip";
    Json::Value request = release_request(config, "p1", out);
    request["custom"]["kernel"] = custom;
    Json::Value done = generate(request);
    ASSERT_FALSE(done.isMember("error")) << json_text(done);
    PackageEntries z = read_package_ziparchive(out);
    EXPECT_TRUE(z.files["kernel.img"] == pattern(20000, 'z'));
    Json::Value download = parse(z.files["download.json"]);
    EXPECT_EQ(download[5]["weight"].asUInt64(), 20000u + 20480u);
    EXPECT_EQ(download[1]["value"].asUInt64(), weight_sum(download));
}

// A release killed while it wrote or checked its package left it beside the
// output; the next release of that output removes it, and nothing else.
TEST(ReleaseHost, TemporariesOfAKilledReleaseOfTheOutputGo) {
    // The three `stale` files have to be removed, each with its own log line. The three `kept`
    // files, two of this output with other suffixes and one of another output, have to stay.
    std::string config = make_config();
    std::string out = config + "/killed.zip";
    // These are the zip local-header signature bytes, so the stale files begin like archives.
    const std::string zip("PK\3\4", 4);
    const std::vector<std::string> stale = {out + ".check.k1LLed", out + ".check.k1LLed.wr1t3n", out + ".check.Ch3ck5"};
    write_file(stale[0], "");
    write_file(stale[1], zip + "part of an archive");
    write_file(stale[2], zip + "a whole package, unchecked");
    // kept[2] belongs to other.zip, and the last check below does not count it.
    const std::vector<std::string> kept = {out + ".check.notes", out + ".check.Notes1", config + "/other.zip.check.k1LLed"};
    write_file(kept[0], "");
    write_file(kept[1], "a person's notes");
    write_file(kept[2], "");
    Json::Value done = generate(release_request(config, "p1", out));
    ASSERT_FALSE(done.isMember("error")) << json_text(done);
    const std::string all = log_text();
    for (const std::string& path : stale) {
        EXPECT_FALSE(exists(path)) << path;
        EXPECT_NE(all.find("Removed \"" + path + "\", left by a release of this output that was stopped.\n"),
                  std::string::npos)
            << all;
    }
    for (const std::string& path : kept) EXPECT_TRUE(exists(path)) << path;
    EXPECT_TRUE(exists(out));
    // Only kept[0] and kept[1] match killed.zip.check, so a count of 2 shows that the run left no
    // temporary of its own behind. "|| true" makes the pipeline exit 0 even when grep counts
    // nothing.
    EXPECT_EQ(dev_keys::shell_output("ls '" + config + "' | grep -c 'killed.zip.check' || true"), "2\n");
}

// The output's directory does not exist. The release must fail, without the success line, and must
// not create any of the missing directories.
TEST(ReleaseHost, MissingOutputDirectoryFailsAndLeavesNothing) {
    std::string config = make_config();
    std::string out = config + "/no/such/dir/pkg.zip";
    Json::Value request = release_request(config, "p1", out);
    Json::Value done = generate(request);
    EXPECT_EQ(done["error"].asString(), "generate release package failed");
    bool line = false;
    for (const std::string& l : EngineHost::instance().logs()) {
        if (l.find("create file \"" + out + "\" failed") != std::string::npos) line = true;
        // This is checked on every line, so a success line anywhere fails the test.
        EXPECT_EQ(l.find("generated successfully"), std::string::npos);
    }
    EXPECT_TRUE(line);
    EXPECT_FALSE(exists(out));
    // Checking the first missing directory shows that no part of the path was created.
    EXPECT_FALSE(exists(config + "/no"));
}

// The fota configuration plus two products with a reliable-data image: one
// whose set reads two record files, one whose set holds an empty file.
std::string make_rd_config() {
    // This builds on make_config, so the fota product and its files stay beside the reliable-data
    // products.
    std::string root = make_config();
    // This layout has no vstart, and rd is 64 KiB. The generated rd image fills exactly that.
    write_file(root + "/config/partition/rd.json", R"({"name": "lrd", "partitions": [
        {"name": "nand0", "format": "flash", "partitions": [
          {"name": "ptable", "format": "raw", "size": "16KiB"},
          {"name": "rd", "format": "raw", "size": "64KiB"},
          {"name": "data", "format": "raw", "size": "-1"}]}]})");
    // The suffix "" gives p-rd/t-rd, whose image uses set unit1. The suffix "-bad" gives
    // p-rd-bad/t-rd-bad, which uses unit0.
    for (const char* bad : {"", "-bad"}) {
        std::string suffix = bad;
        write_file(root + "/config/product/rd" + suffix + ".json", R"({"name": "p-rd)" + suffix +
            R"(", "template": "t-rd)" + suffix + R"(", "keyAlg": "rsa", "layout": "lrd",
            "flashes": [{"name": "nand0", "flash": "nand-1m"}]})");
        write_file(root + "/config/template/rd" + suffix + ".json", R"({"name": "t-rd)" + suffix + R"(",
          "values": {},
          "images": [
            {"name": "partition", "image": "partition.bin", "io": "out", "format": "aptb"},
            {"name": "rd", "image": "rd.img", "io": "out", "format": "rd", "use": ")" +
            (suffix.empty() ? "unit1" : "unit0") + R"(",
             "rd": [{"path": "unit0", "images": [{"image": "empty.bin", "id": "IMEI"}]},
                    {"path": "unit1", "images": [{"image": "imei.txt", "id": "IMEI"},
                                                 {"image": "lock/mep.bin", "id": "MEP"}]}]}],
          "commands": [
            {"command": "progress", "type": "value", "name": "weight", "group": "0"},
            {"command": "partition", "type": "image", "name": "partition", "group": "1"},
            {"command": "flash", "type": "image", "name": "partition", "partition": "ptable", "group": "2"},
            {"command": "flash", "type": "image", "name": "rd", "partition": "rd", "group": "2"}]})");
    }
    // A zero-length file. Reading it as a record fails, which is the failure the -bad product
    // expects.
    write_file(root + "/reliabledata/unit0/empty.bin", "");
    write_file(root + "/reliabledata/unit1/imei.txt", "356938035643809");
    write_file(root + "/reliabledata/unit1/lock/mep.bin", pattern(300, 'm'));
    return root;
}

// The engine logs the configuration root in its normalised form.
std::string absolute(const std::string& path) {
    // realpath resolves "..", "." and symbolic links, and returns memory that free releases. When
    // it cannot resolve the path, for example because it is missing, the path is returned as
    // given.
    char* real = realpath(path.c_str(), nullptr);
    std::string out = real ? real : path;
    free(real);
    return out;
}

// Lowercase hex with two digits per byte, high nibble first: the byte 0x1F becomes "1f". This is
// the form in which the python reader gives record data.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The fota configuration plus a secure-boot product: a firmware package
// whose certificates the key set signs, and the fuse image with the root
// key's hash. Its key set names two of the eight keys.
std::string make_secure_config() {
    // The key set names only the root and trusted-world keys. The certificates signed with each of
    // them are checked by the secure-boot test.
    std::string root = make_config();
    const std::string keys = root + "/config/security/key/";
    write_file(root + "/config/security/ecdsa.json", R"({"keyAlg": "ecdsa", "rootPkHash": "sec_hash.bin",
        "keys": [{"option": "--rot-key", "param": "sec_rot.pem"},
                 {"option": "--trusted-world-key", "param": "sec_tw.pem"}]})");
    EXPECT_TRUE(dev_keys::make_key(keys + "sec_rot.pem"));
    EXPECT_TRUE(dev_keys::make_key(keys + "sec_tw.pem"));
    write_file(keys + "sec_hash.bin", dev_keys::root_key_hash(keys + "sec_rot.pem"));
    write_file(root + "/config/partition/sec.json", R"({"name": "lsec", "partitions": [
        {"name": "nand0", "format": "flash", "partitions": [
          {"name": "ptable", "format": "raw", "size": "16KiB"},
          {"name": "fip", "format": "raw", "size": "64KiB"},
          {"name": "data", "format": "raw", "size": "-1"}]}]})");
    // secureBoot makes the release add the fuse image with the hash named by rootPkHash in the
    // ecdsa key set.
    write_file(root + "/config/product/sec.json", R"({"name": "p-sec", "template": "t-sec", "keyAlg": "ecdsa",
        "hashAlg": "sha256", "secureBoot": true, "layout": "lsec", "flashes": [{"name": "nand0", "flash": "nand-1m"}]})");
    // The fip image packs bl2 and bl31. The certificates it carries come from the key set.
    write_file(root + "/config/template/sec.json", R"({"name": "t-sec", "values": {},
      "images": [
        {"name": "partition", "image": "partition.bin", "io": "out", "format": "aptb"},
        {"name": "fip", "image": "fip.bin", "io": "out", "format": "fip",
         "fip": {"images": [{"image": "bl2", "id": "BL2_IMAGE_ID"}, {"image": "bl31", "id": "BL31_IMAGE_ID"}]}},
        {"name": "fuse", "image": "fuse.img", "io": "out", "format": "fuse"},
        {"name": "bl2", "image": "bl2.img", "io": "in"},
        {"name": "bl31", "image": "bl31.img", "io": "in"}],
      "commands": [
        {"command": "partition", "type": "image", "name": "partition", "group": "1"},
        {"command": "flash", "type": "image", "name": "partition", "partition": "ptable", "group": "2"},
        {"command": "flash", "type": "image", "name": "fip", "partition": "fip", "group": "2"},
        {"command": "fuse", "type": "image", "name": "fuse", "group": "3"}]})");
    // The payloads start with '2' and '3' (0x32 and 0x33), so fip_entries never takes them for DER
    // certificates, which start with 0x30.
    write_file(root + "/images/bl2.img", pattern(3000, '2'));
    write_file(root + "/images/bl31.img", pattern(5000, '3'));
    return root;
}

// A firmware package read by an independent reader of its format: the
// payload of every entry by its type, and of the certificates among them
// each one's subject and public key as openssl reads them.
struct FipEntries {
    // Keys are the UUID strings exactly as the parser prints them.
    std::map<std::string, std::string> payload;           // type -> bytes
    // Keys are openssl's "subject=..." lines including the newline. A missing subject read with
    // operator[] yields an empty string.
    std::map<std::string, std::string> certificate_keys;  // subject -> public key (PEM)
    // Set only when the parser reports the padding as "zero".
    bool padding_zero = false;
};

// The python parser prints words: "padding" followed by its state, and "entry" followed by a UUID,
// offset, size and flags. Entries whose range passes the end of `fip` are skipped. Every other
// entry's bytes are stored by UUID. Those that look like certificates are also written to
// work/cert.der and read with openssl.
FipEntries fip_entries(const std::string& fip, const std::string& work) {
    FipEntries out;
    write_file(work + "/fip.bin", fip);
    std::istringstream listing(dev_keys::shell_output("python3 " KELVO_TEST_SOURCE_DIR "/tests/common/fip_parse.py '" +
                                                      work + "/fip.bin'"));
    std::string word, uuid;
    uint64_t offset, size, flags;
    while (listing >> word) {
        // After the padding state is read, `word` is no longer "entry", so the next test skips to
        // the following word.
        if (word == "padding" && listing >> word) out.padding_zero = word == "zero";
        if (word != "entry" || !(listing >> uuid >> offset >> size >> flags) || offset + size > fip.size()) continue;
        out.payload[uuid] = fip.substr(offset, size);
        if (fip[offset] != 0x30) continue;  // a DER sequence: a certificate
        write_file(work + "/cert.der", fip.substr(offset, size));
        const std::string der = "'" + work + "/cert.der'";
        // The subject line becomes the key and the public key in PEM the value. A second
        // certificate with the same subject would overwrite the first.
        out.certificate_keys[dev_keys::shell_output("openssl x509 -inform DER -noout -subject -in " + der)] =
            dev_keys::shell_output("openssl x509 -inform DER -noout -pubkey -in " + der);
    }
    return out;
}

// Checked as a user would, with openssl: the fused hash is the root key's,
// the certificates the package carries are made with the key set's keys,
// and nothing is written into the configuration directory.
TEST(ReleaseHost, SecureBootPackageIsSignedByTheKeyWhoseHashItFuses) {
    // The snapshot lists the mode, size, times to the nanosecond and digest of every file under
    // config. Any write, even one of the same bytes, changes it.
    std::string config = make_secure_config();
    const std::string keys = config + "/config/security/key/";
    const std::string before = config_snapshot(config);
    // An empty snapshot would mean the shell commands failed, and the equality check after the run
    // would then prove nothing.
    ASSERT_NE(before, "");
    std::string out = config + "/sec.zip";
    Json::Value done = generate(release_request(config, "p-sec", out));
    ASSERT_FALSE(done.isMember("error")) << log_text();
    EXPECT_EQ(config_snapshot(config), before);

    PackageEntries z;
    expect_package(out, {"partition.bin", "fip.bin", "fuse.img", "download.json", "fota.json"}, z);
    // Bytes 64 to 96 of fuse.img hold the fused hash.
    const std::string fused = z.files["fuse.img"].substr(64, 32);
    EXPECT_EQ(fused, dev_keys::root_key_hash(keys + "sec_rot.pem"));

    std::map<std::string, std::string> key_of = fip_entries(z.files["fip.bin"], config).certificate_keys;
    // Four certificates with distinct subjects are expected. A repeated subject would collapse in
    // the map and fail this count.
    ASSERT_EQ(key_of.size(), 4u);
    const std::string rot = dev_keys::shell_output("openssl pkey -pubout -in '" + keys + "sec_rot.pem'");
    const std::string tw = dev_keys::shell_output("openssl pkey -pubout -in '" + keys + "sec_tw.pem'");
    // Both the trusted boot firmware certificate and the trusted key certificate must carry the
    // root key's public key. The SoC firmware key certificate must carry the trusted-world key's.
    EXPECT_EQ(key_of["subject=CN = Trusted Boot FW Certificate\n"], rot);
    EXPECT_EQ(key_of["subject=CN = Trusted Key Certificate\n"], rot);
    EXPECT_EQ(key_of["subject=CN = SoC Firmware Key Certificate\n"], tw);
    // Only the presence of the content certificate is checked. operator[] returns "" for a missing
    // subject, and that fails here.
    EXPECT_NE(key_of["subject=CN = SoC Firmware Content Certificate\n"], "");
}

// A key file the set names but that is missing, or a fused hash that is not
// the root key's: the release fails naming it and writes nothing, neither the
// package nor anything into the configuration directory.
TEST(ReleaseHost, KeySetFaultsFailTheRelease) {
    std::string config = make_secure_config();
    // The engine logs paths under the normalised root, so the expected lines are built from the
    // absolute path.
    const std::string keys = absolute(config) + "/config/security/key/";
    ASSERT_TRUE(dev_keys::make_key(config + "/other.pem"));
    ASSERT_TRUE(dev_keys::make_key(keys + "other_rot.pem"));
    // The key set with the right files and one more entry.
    auto key_set = [&](const std::string& extra) {
        write_file(keys + "sec_hash.bin", dev_keys::root_key_hash(keys + "sec_rot.pem"));
        write_file(config + "/config/security/ecdsa.json",
                   R"({"keyAlg": "ecdsa", "rootPkHash": "sec_hash.bin", "keys": [{"option": "--rot-key", "param":)"
                   R"( "sec_rot.pem"}, {"option": "--trusted-world-key", "param": "sec_tw.pem"}, )" +
                       extra + "]}");
    };
    // The cases run in order, and their changes build up. Each `line` is the part of the log that
    // the run must contain.
    struct Case {
        std::function<void()> spoil;
        std::string line;
    } cases[] = {
        {[&] { ASSERT_EQ(unlink((keys + "sec_tw.pem").c_str()), 0); },
         "error: key file \"" + keys + "sec_tw.pem\" for --trusted-world-key cannot be opened: No such file or "
         "directory.\n"},
        {[&] { write_file(keys + "sec_hash.bin", dev_keys::root_key_hash(config + "/other.pem")); },
         "does not match the fused hash " + hex(dev_keys::root_key_hash(config + "/other.pem")) + " of \"" + keys +
             "sec_hash.bin\".\n"},
        // A second root key would sign while the first one's hash is fused.
        {[&] { key_set(R"({"option": "--rot-key", "param": "other_rot.pem"})"); },
         "error: the \"keys\" of the key set of \"keyAlg\" \"ecdsa\" name --rot-key twice; keep one.\n"},
        // Anything but a key option changes what the generator does ("-h": help and no certificates).
        {[&] { key_set(R"({"option": "-h", "param": "sec_tw.pem"})"); },
         "error: key set option \"-h\" in the \"keys\" of the key set of \"keyAlg\" \"ecdsa\" is not a key of the "
         "certificate generator (its keys: --rot-key, --trusted-world-key, --non-trusted-world-key, --scp-fw-key, "
         "--soc-fw-key, --tos-fw-key, --nt-fw-key, --nt-os-key).\n"},
        {[&] { key_set(R"({"option": "--tb-fw-cert", "param": "sec_tw.pem"})"); },
         "error: key set option \"--tb-fw-cert\" in the \"keys\" of the key set of \"keyAlg\" \"ecdsa\" is not a key "
         "of the certificate generator (its keys: --rot-key,"},
    };
    // For each case: spoil the configuration, take the snapshot, run, then require failure, the
    // named line, no package, and an unchanged configuration directory.
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        // rfind(…, 0) == 0 tests for a prefix. Only the hash case's line starts with "does".
        if (c.line.rfind("does", 0) == 0) {
            // This is a new key under the old name; the later cases only need the file to exist.
            ASSERT_TRUE(dev_keys::make_key(keys + "sec_tw.pem"));  // the first case removed it
        }
        // An ASSERT inside a spoil lambda returns only from the lambda, so the run still goes
        // ahead.
        c.spoil();
        // The snapshot is taken after spoiling, so it is the spoiled state that the run must leave
        // as it is.
        const std::string before = config_snapshot(config);
        std::string out = config + "/bad.zip";
        Json::Value done = generate(release_request(config, "p-sec", out));
        EXPECT_EQ(done["error"].asString(), "generate release package failed");
        EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
        EXPECT_FALSE(exists(out));
        EXPECT_EQ(config_snapshot(config), before);
    }
}

TEST(ReleaseHost, ReliableDataImageInPackage) {
    std::string config = make_rd_config();
    std::string out = config + "/rd.zip";
    Json::Value request = release_request(config, "p-rd", out);
    Json::Value done = generate(request);
    std::string all = log_text();
    ASSERT_FALSE(done.isMember("error")) << all;
    // p-rd reads set unit1, so both lines name files below unit1 in the order of the set's images
    // list.
    const std::string sets = absolute(config) + "/reliabledata/unit1/";
    const std::string expected = "  Generating rd image \"rd.img\" with id \"rd\" ...\n"
                                 "    Reading image from \"" + sets + "imei.txt\" ...\n"
                                 "    Done.\n"
                                 "    Reading image from \"" + sets + "lock/mep.bin\" ...\n"
                                 "    Done.\n"
                                 "  Done.\n";
    EXPECT_NE(all.find(expected), std::string::npos) << all;

    PackageEntries z;
    expect_package(out, {"partition.bin", "rd.img", "download.json", "fota.json"}, z);
    // The rd image fills its whole 64 KiB partition.
    ASSERT_EQ(z.files["rd.img"].size(), 65536u);
    // python's zipfile reads the entry, the python reader decodes it.
    Json::Value rd = run_python_json("check_rd_image.py", "'" + out + "' zip:rd.img");
    ASSERT_EQ(rd["records"].size(), 2u) << rd;
    EXPECT_EQ(rd["magic"].asUInt(), 0xCAFECAFEu);
    EXPECT_EQ(rd["format"].asUInt(), 0x1019u);
    EXPECT_EQ(rd["counter"].asUInt(), 3u);
    // The used count is summed from fixed parts, and the last part is mep.bin's 300 bytes.
    EXPECT_EQ(rd["used"].asUInt(), 20u + 136 + 16 + 136 + 300);
    EXPECT_TRUE(rd["checksum_ok"].asBool() && rd["used_ok"].asBool() && rd["fill_ff"].asBool()) << rd;
    const Json::Value& imei = rd["records"][0];
    EXPECT_EQ(imei["id"].asUInt(), 0xCAFE0010u);
    EXPECT_EQ(imei["size_word"].asUInt(), 0x01000010u);
    EXPECT_EQ(imei["name"].asString(), "imei.txt");
    EXPECT_EQ(imei["data"].asString(), hex("356938035643809"));
    const Json::Value& mep = rd["records"][1];
    EXPECT_EQ(mep["id"].asUInt(), 0xCAFE0015u);
    EXPECT_EQ(mep["name"].asString(), "lock/mep.bin");
    EXPECT_EQ(mep["data"].asString(), hex(pattern(300, 'm')));
    for (const Json::Value& r : rd["records"]) EXPECT_TRUE(r["check_ok"].asBool()) << r;
    std::vector<Row> rows = table_rows(z.files["partition.bin"]);
    // The rows are all, nand0, ptable, rd and data, so rd is at index 3.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3].name, "rd");
    EXPECT_EQ(rows[3].vsize, 65536u);  // the whole image lands in the partition

    Json::Value download = parse(z.files["download.json"]);
    ASSERT_EQ(download.size(), 4u);
    EXPECT_EQ(download[3]["image"].asString(), "rd.img");
    // As for other flashes, the weight is the image's bytes plus the partition's size: 65536 +
    // 65536.
    EXPECT_EQ(download[3]["weight"].asUInt64(), 65536u + 65536u);
    // This template has no require command, so progress is entry 0.
    EXPECT_EQ(download[0]["value"].asUInt64(), weight_sum(download));
}

TEST(ReleaseHost, ReliableDataRecordFailureFailsTheRelease) {
    std::string config = make_rd_config();
    std::string out = config + "/rd-bad.zip";
    Json::Value request = release_request(config, "p-rd-bad", out);
    Json::Value done = generate(request);
    EXPECT_EQ(done["error"].asString(), "generate release package failed");
    // The record's line has no end of its own and joins the factory's line.
    const std::string path = absolute(config) + "/reliabledata/unit0/empty.bin";
    std::string all = log_text();
    // The leading "\n" requires the previous line to have ended before the record's error starts.
    EXPECT_NE(all.find("\nerror: reading image file \"" + path + "\" failed.error: generate rd image \"rd\" failed.\n"),
              std::string::npos) << all;
    EXPECT_FALSE(exists(out));
}

TEST(ReleaseHost, ExampleMinimal) {
    // KELVO_SOURCE_DIR in the environment takes precedence over the source directory built into
    // the test.
    const char* src = getenv("KELVO_SOURCE_DIR");
    if (!src) src = KELVO_TEST_SOURCE_DIR;
    std::string config = std::string(src ? src : ".") + "/examples/minimal";
    // The test is skipped, not failed, when the example is not present.
    if (!exists(config)) GTEST_SKIP() << "no " << config;
    std::string out = testing::TempDir() + "/minimal_" + std::to_string(getpid()) + ".zip";
    Json::Value request = release_request(config, "kv100", out);
    request["variant"] = "release";
    Json::Value done = generate(request);
    ASSERT_FALSE(done.isMember("error")) << json_text(done);
    // The success line is accepted with or without its trailing newline.
    EXPECT_TRUE(EngineHost::instance().wait_log("Release package generated successfully!\n", 1000) ||
                EngineHost::instance().wait_log("Release package generated successfully!", 1000));
    PackageEntries z = read_package_ziparchive(out);
    ASSERT_TRUE(z.opened);
    Json::Value download = parse(z.files["download.json"]);
    // The expected names come from the example's own commands: every image a command names, plus
    // the two scripts.
    std::set<std::string> names = {"download.json", "fota.json"};
    for (const Json::Value& c : download)
        if (c.isMember("image")) names.insert(c["image"].asString());
    PackageEntries again;
    expect_package(out, names, again);
    // The example's product has no fota list, and then fota.json holds the JSON null.
    EXPECT_EQ(z.files["fota.json"], "null\n");
    ASSERT_EQ(z.files.count("partition.bin"), 1u);
    const std::string& table = z.files["partition.bin"];
    ASSERT_EQ(table.size(), 2184u);
    std::vector<Row> rows = table_rows(table);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "all");
    uint64_t flash_end = 0;
    for (const Row& r : rows) {
        if (r.name == "ptable") {
            EXPECT_EQ(r.vsize, 2184u);
        }
        // The end is computed in 64 bits so that start + size cannot wrap around at 2^32.
        if (r.depth == 2) flash_end = std::max<uint64_t>(flash_end, uint64_t(r.start) + r.size);
    }
    // rows[1] is the first flash's row. Its size is the flash size, and the children's furthest
    // end must reach it exactly.
    EXPECT_EQ(flash_end, rows[1].size);  // the auto-sized partition fills the flash
    EXPECT_EQ(download[1]["value"].asUInt64(), weight_sum(download));
    // The package lies outside the example, so only the package is removed.
    unlink(out.c_str());
}

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// examples/full as a user meets it: generated through the exports, and
// every image of the package read back with a reader of its own.
TEST(ReleaseHost, ExampleFullEveryImageReadsBack) {
    const std::string example = std::string(KELVO_TEST_SOURCE_DIR) + "/examples/full";
    const std::string images = example + "/images/", keys = example + "/config/security/key/";
    // TempDir here is followed directly by the name, without a "/".
    const std::string work = testing::TempDir() + "full_" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p '" + work + "'").c_str()), 0);
    const std::string before = config_snapshot(example);
    const std::string out = work + "/kv200.zip";
    Json::Value done = generate(release_request(example, "kv200", out));
    ASSERT_FALSE(done.isMember("error")) << log_text();
    // Generating from the shipped example must leave its configuration byte for byte and time for
    // time as it was.
    EXPECT_EQ(config_snapshot(example), before);  // nothing written into the configuration

    PackageEntries z;
    expect_package(out, {"partition.bin", "finf.img", "fip.bin", "rd.img", "kernel.lzma", "rootfs.ubi", "fuse.img",
                         "sys.img", "download.json", "fota.json"}, z);

    // Partition table: the layout, flash-relative and mapped at 0x80000000.
    std::vector<Row> rows = table_rows(z.files["partition.bin"]);
    // The rows are checked relative to the flash, and each virtual start must be `base` plus the
    // flash-relative start.
    const uint32_t base = 0x80000000u, mib = 1u << 20;
    // A vsize of 0 in `want` means data's vsize is not checked. The fip and kernel lengths come
    // from the package itself.
    struct Want {
        const char* name;
        uint32_t start, size, vsize;
    } want[] = {{"ptable", 0, 128 << 10, 2184},          {"finf", 128 << 10, 128 << 10, 216},
                {"fip", 256 << 10, 512 << 10, uint32_t(z.files["fip.bin"].size())},
                {"rd", 768 << 10, 128 << 10, 65536},      {"sys", 896 << 10, 3 * mib, 3 * mib},
                {"kernel", 896 << 10, mib, uint32_t(z.files["kernel.lzma"].size())},
                {"rootfs", 896 * 1024 + mib, 2 * mib, 2 * mib}, {"data", 896 * 1024 + 3 * mib, 128 * mib - 896 * 1024 - 3 * mib, 0}};
    // There are ten rows: all, nand0 and the eight partitions of `want`, so row i + 2 matches
    // want[i].
    ASSERT_EQ(rows.size(), 10u);
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(want[i].name);
        const Row& r = rows[i + 2];
        EXPECT_EQ(r.name, want[i].name);
        EXPECT_EQ(r.start, want[i].start);
        EXPECT_EQ(r.size, want[i].size);
        EXPECT_EQ(r.vstart, base + want[i].start);
        if (want[i].vsize) {
            EXPECT_EQ(r.vsize, want[i].vsize);
        }
    }

    // Flash information: the flash file's geometry and first device.
    const std::string& finf = z.files["finf.img"];
    // finf.img is 216 bytes and begins with the magic "FNIF".
    ASSERT_EQ(finf.size(), 216u);
    EXPECT_EQ(finf.substr(0, 4), "FNIF");
    EXPECT_EQ(le32(finf, 4), 0xF1u << 16 | 0x2Cu);  // vendor 0x2C, device 0xF1
    EXPECT_EQ(std::string(finf.c_str() + 8), "MT29F1G08");
    EXPECT_EQ(std::string(finf.c_str() + 72), "nand");
    // 2048 and 131072 are the words expected at offsets 104 and 108.
    EXPECT_EQ(le32(finf, 104), 2048u);
    EXPECT_EQ(le32(finf, 108), 131072u);

    // Firmware package: the three images as they are, and certificates of
    // the key set's keys.
    FipEntries fip = fip_entries(z.files["fip.bin"], work);
    EXPECT_TRUE(fip.padding_zero);
    // Each image must be stored exactly as its input file, keyed by the UUID the parser prints.
    EXPECT_EQ(fip.payload["5FF9EC0B-4D22-3E4D-A544-C39D81C73F0A"], read_file(images + "bl2.bin"));
    EXPECT_EQ(fip.payload["47D4086D-4CFE-9846-9B95-2950CBBD5A00"], read_file(images + "bl31.bin"));
    EXPECT_EQ(fip.payload["D6D0EEA7-FCEA-D54B-9782-9934F234B6E4"], read_file(images + "bl33.bin"));
    auto public_key = [&](const char* file) {
        return dev_keys::shell_output("openssl pkey -pubout -in '" + keys + file + "'");
    };
    const std::string rot = public_key("rot_key.pem"), tw = public_key("trusted_world_key.pem"),
                      ntw = public_key("non_trusted_world_key.pem");
    ASSERT_NE(rot, "");
    // The example's key set produces six certificates. Four of them are checked against their
    // signing keys.
    EXPECT_EQ(fip.certificate_keys.size(), 6u);
    EXPECT_EQ(fip.certificate_keys["subject=CN = Trusted Boot FW Certificate\n"], rot);
    EXPECT_EQ(fip.certificate_keys["subject=CN = Trusted Key Certificate\n"], rot);
    EXPECT_EQ(fip.certificate_keys["subject=CN = SoC Firmware Key Certificate\n"], tw);
    EXPECT_EQ(fip.certificate_keys["subject=CN = Non-Trusted Firmware Key Certificate\n"], ntw);

    // Fuse image: the root key's hash, as openssl computes it.
    EXPECT_EQ(z.files["fuse.img"].substr(64, 32), dev_keys::root_key_hash(keys + "rot_key.pem"));
    // The fused hash must match both openssl's hash of the key and the hash file shipped with the
    // example.
    EXPECT_EQ(z.files["fuse.img"].substr(64, 32), read_file(keys + "rotpk_hash.bin"));

    // Reliable data: both records of the set, checked by the python reader.
    Json::Value rd = run_python_json("check_rd_image.py", "'" + out + "' zip:rd.img");
    ASSERT_EQ(rd["records"].size(), 2u) << rd;
    EXPECT_TRUE(rd["checksum_ok"].asBool() && rd["used_ok"].asBool() && rd["fill_ff"].asBool()) << rd;
    EXPECT_EQ(rd["records"][0]["data"].asString(), hex(read_file(example + "/reliabledata/bench/imei.txt")));
    EXPECT_EQ(rd["records"][1]["data"].asString(), hex(read_file(example + "/reliabledata/bench/mep.bin")));

    // LZMA: xz unpacks the kernel.
    write_file(work + "/kernel.lzma", z.files["kernel.lzma"]);
    // xz's lzma format reads the kernel entry as an lzma-alone stream.
    EXPECT_EQ(dev_keys::shell_output("xz --format=lzma -dc < '" + work + "/kernel.lzma'"),
              read_file(images + "vmlinux.bin"));

    // UBI: the python reader finds both volumes with their data.
    const std::string& ubi = z.files["rootfs.ubi"];
    // Each 128 KiB block keeps its first 4096 bytes for headers, so its data starts at block × peb
    // + 4096 and holds leb bytes.
    const int peb = 131072, leb = peb - 4096;
    write_file(work + "/rootfs.ubi", ubi);
    Json::Value image = read_ubi_image_file(work + "/rootfs.ubi", peb);
    expect_ubi_blocks(image, 5u, 4096);  // layout, two blocks of rootfs, one of settings
    // expect_ubi_blocks may fail fatally inside a helper, which returns only from the helper. This
    // line stops the test before the blocks are indexed.
    if (HasFatalFailure()) return;
    const Json::Value& records = image["blocks"][0]["records"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["name"].asString(), "rootfs");
    EXPECT_EQ(records[1]["name"].asString(), "settings");
    EXPECT_EQ(records[1]["vol_type"].asInt(), 2);
    EXPECT_TRUE(image["blocks"][4]["data_crc_ok"].asBool());
    const std::string rootfs = read_file(images + "rootfs.img"), settings = read_file(images + "settings.img");
    // rootfs spans the data areas of blocks 2 and 3. The second area holds rootfs.size() − leb
    // bytes, which requires rootfs to be longer than one LEB.
    EXPECT_TRUE(ubi.substr(2 * peb + 4096, leb) + ubi.substr(3 * peb + 4096, rootfs.size() - leb) == rootfs);
    EXPECT_TRUE(ubi.substr(4 * peb + 4096, settings.size()) == settings);

    // The fota group: each child at its partition's offset, erased fill between.
    const std::string& kernel = z.files["kernel.lzma"];
    // The kernel is padded with zeros to 4 KiB. Erased 0xFF then fills the rest of its 1 MiB
    // partition, and the UBI image starts at sys's offset of 1 MiB.
    const size_t padded = (kernel.size() + 4095) / 4096 * 4096;
    const std::string group = kernel + std::string(padded - kernel.size(), '\0') +
                              std::string(mib - padded, '\xFF') + ubi;
    EXPECT_EQ(z.files["sys.img"].size(), group.size());
    EXPECT_TRUE(z.files["sys.img"] == group);
    // sys starts at 0x80000000 + 896 KiB = 2148401152 and fip at 0x80000000 + 256 KiB =
    // 2147745792. The entries follow the example's fota order.
    EXPECT_EQ(parse(z.files["fota.json"]), parse(R"([
        {"partition": "sys", "start": 2148401152, "image": "sys.img"},
        {"partition": "fip", "start": 2147745792, "image": "fip.bin"}])"));

    Json::Value download = parse(z.files["download.json"]);
    EXPECT_EQ(download[1]["value"].asUInt64(), weight_sum(download));
    // The work directory holds the package and every file extracted for the readers.
    EXPECT_EQ(system(("rm -rf '" + work + "'").c_str()), 0);
}

// A UBI image of two volumes for a partition on the second of two flashes.
TEST(ReleaseHost, UbiImageOnTheSecondFlash) {
    std::string root = testing::TempDir() + "ubi_config_" + std::to_string(getpid());
    // There are two flashes with different block sizes. The UBI partition sys lies on the second
    // flash, nand0, whose 128 KiB blocks set the UBI geometry.
    write_file(root + "/config/flash/nor.json", R"({"name": "nor-1m", "type": "nor", "erasedValue": "0xFF",
        "pebSize": "64KiB", "minIoSize": 512, "flashSize": "1MiB",
        "devices": [{"name": "nor", "vendorId": "0x20", "deviceId": "0x18"}]})");
    write_file(root + "/config/flash/nand.json", R"({"name": "nand-8m", "type": "nand", "erasedValue": "0xFF",
        "pebSize": "128KiB", "minIoSize": "2048", "flashSize": "8MiB",
        "devices": [{"name": "chip", "vendorId": "0x2C", "deviceId": "0xDA"}]})");
    write_file(root + "/config/partition/layout.json", R"({"name": "l", "partitions": [
        {"name": "nor0", "format": "flash", "partitions": [
          {"name": "ptable", "format": "raw", "size": "64KiB"},
          {"name": "finf", "format": "raw", "size": "64KiB"}]},
        {"name": "nand0", "format": "flash", "partitions": [
          {"name": "sys", "format": "ubi", "size": "4MiB"},
          {"name": "data", "format": "raw", "size": "-1"}]}]})");
    write_file(root + "/config/product/p.json", R"({"name": "p1", "template": "t", "version": "1.0",
        "version-bootrom": "B1", "keyAlg": "rsa", "layout": "l",
        "flashes": [{"name": "nor0", "flash": "nor-1m"}, {"name": "nand0", "flash": "nand-8m"}]})");
    // The key list is empty and secureBoot is not set, so no fuse image is built. hash.bin only
    // has to exist as a 32-byte file.
    write_file(root + "/config/security/rsa.json", R"({"keyAlg": "rsa", "keys": [], "rootPkHash": "hash.bin"})");
    write_file(root + "/config/security/key/hash.bin", pattern(32, 'h'));
    // The UBI image has two volumes: rootfs, which is dynamic, and app, which is static. Each is
    // filled from an input image named by "image".
    write_file(root + "/config/template/t.json", R"({"name": "t", "values": {},
      "images": [
        {"name": "partition", "image": "partition.bin", "io": "out", "format": "aptb"},
        {"name": "finf", "image": "finf.img", "io": "out", "format": "finf"},
        {"name": "sys", "image": "sys.ubi", "io": "out", "format": "ubi",
         "ubi": [{"image": "rootfs", "volume": "rootfs", "type": "dynamic"},
                 {"image": "appdata", "volume": "app", "type": "static"}]},
        {"name": "rootfs", "image": "rootfs.img", "io": "in"},
        {"name": "appdata", "image": "app.img", "io": "in"}],
      "commands": [
        {"command": "partition", "type": "image", "name": "partition", "group": "1"},
        {"command": "flash", "type": "image", "name": "partition", "partition": "ptable", "group": "2"},
        {"command": "flash", "type": "image", "name": "finf", "partition": "finf", "group": "2"},
        {"command": "flash", "type": "image", "name": "sys", "partition": "sys", "group": "2"},
        {"command": "reboot", "group": "3"}]})");
    write_file(root + "/images/rootfs.img", pattern(200000, 'r'));
    write_file(root + "/images/app.img", pattern(7000, 'p'));

    std::string out = root + "/ubi.zip";
    // The request is built by hand, with the same three members release_request sets.
    Json::Value request;
    request["path"] = root;
    request["product"] = "p1";
    request["output"] = out;
    Json::Value done = generate(request);
    ASSERT_FALSE(done.isMember("error")) << json_text(done);
    std::string all;
    // Gathers every log line the same way log_text does, ending each in a newline.
    for (auto& l : EngineHost::instance().logs()) all += l + (l.empty() || l.back() != '\n' ? "\n" : "");
    EXPECT_NE(all.find("  Generating ubi image \"sys.ubi\" with id \"sys\" ...\n"
                       "    Opening image \"rootfs\" from \""),
              std::string::npos)
        << all;

    PackageEntries z;
    expect_package(out, {"partition.bin", "finf.img", "sys.ubi", "download.json", "fota.json"}, z);
    const std::string& ubi = z.files["sys.ubi"];
    const int peb = 131072, leb = peb - 4096;
    // A LEB holds 131072 − 4096 = 126976 bytes, so rootfs's 200000 bytes need 2 LEBs and app's
    // 7000 need 1. With 2 layout blocks that is 5 blocks in all.
    ASSERT_EQ(ubi.size(), 5u * peb);  // layout, two blocks of rootfs, one of app
    std::string path = root + "/sys.ubi";
    write_file(path, ubi);
    Json::Value image = read_ubi_image_file(path, peb);
    expect_ubi_blocks(image, 5u, 4096);
    if (HasFatalFailure()) return;
    const Json::Value& records = image["blocks"][0]["records"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["name"].asString(), "rootfs");
    EXPECT_EQ(records[0]["reserved_pebs"].asInt(), 2);
    EXPECT_EQ(records[1]["name"].asString(), "app");
    // 2 is UBI's volume type for a static volume.
    EXPECT_EQ(records[1]["vol_type"].asInt(), 2);
    // A static volume records its data length, here app.img's 7000 bytes.
    EXPECT_EQ(image["blocks"][4]["vid"]["data_size"].asInt(), 7000);
    EXPECT_TRUE(image["blocks"][4]["data_crc_ok"].asBool());
    // The rootfs bytes are read from the data areas of blocks 2 and 3 and joined back together.
    EXPECT_TRUE(ubi.substr(2 * peb + 4096, size_t(leb)) + ubi.substr(3 * peb + 4096, size_t(200000 - leb)) ==
                pattern(200000, 'r'));
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

// A fota group of a UBI partition larger than its image, a raw child, a
// child that nothing fills and a last raw child: every image sits at its
// partition's offset within the group.
std::string make_group_config(size_t last_image) {
    // Within the group, rootfs is at 0, kern at 1 MiB, spare at 1 MiB + 256 KiB and rd at 1 MiB +
    // 384 KiB. `last_image` sets rd.bin's length, so the last child either fits its 128 KiB
    // partition or exceeds it.
    std::string root = testing::TempDir() + "group_config_" + std::to_string(getpid());
    write_file(root + "/config/flash/nand.json", R"({"name": "nand-8m", "type": "nand", "erasedValue": "0xFF",
        "pebSize": "128KiB", "minIoSize": "2048", "flashSize": "8MiB",
        "devices": [{"name": "chip", "vendorId": "0x2C", "deviceId": "0xDA"}]})");
    // spare has no image and no command, so only the erased value fills it in the group.
    write_file(root + "/config/partition/layout.json", R"({"name": "l", "partitions": [
        {"name": "nand0", "format": "flash", "vstart": "0x10000000", "partitions": [
          {"name": "ptable", "format": "raw", "size": "128KiB"},
          {"name": "sys", "format": "part", "partitions": [
            {"name": "rootfs", "format": "ubi", "size": "1MiB"},
            {"name": "kern", "format": "raw", "size": "256KiB"},
            {"name": "spare", "format": "raw", "size": "128KiB"},
            {"name": "rd", "format": "raw", "size": "128KiB"}]},
          {"name": "data", "format": "raw", "size": "-1"}]}]})");
    write_file(root + "/config/product/p.json", R"({"name": "p1", "template": "t", "version": "1.0",
        "version-bootrom": "B1", "keyAlg": "rsa", "layout": "l",
        "flashes": [{"name": "nand0", "flash": "nand-8m"}], "fota": ["sys"]})");
    write_file(root + "/config/security/rsa.json", R"({"keyAlg": "rsa", "keys": [], "rootPkHash": "hash.bin"})");
    write_file(root + "/config/security/key/hash.bin", pattern(32, 'h'));
    write_file(root + "/config/template/t.json", R"({"name": "t", "values": {},
      "images": [
        {"name": "partition", "image": "partition.bin", "io": "out", "format": "aptb"},
        {"name": "rootfs", "image": "rootfs.ubi", "io": "out", "format": "ubi",
         "ubi": [{"image": "fs", "volume": "rootfs", "type": "dynamic"}]},
        {"name": "fs", "image": "fs.img", "io": "in"},
        {"name": "kern", "image": "kern.img", "io": "in"},
        {"name": "rd", "image": "rd.bin", "io": "in"}],
      "commands": [
        {"command": "partition", "type": "image", "name": "partition", "group": "1"},
        {"command": "flash", "type": "image", "name": "partition", "partition": "ptable", "group": "2"},
        {"command": "flash", "type": "image", "name": "rootfs", "partition": "rootfs", "group": "2"},
        {"command": "flash", "type": "image", "name": "kern", "partition": "kern", "group": "2"},
        {"command": "flash", "type": "image", "name": "rd", "partition": "rd", "group": "2"}]})");
    // 200000 bytes needs two 126976-byte LEBs. With two layout blocks the UBI image is 4 × 128
    // KiB.
    write_file(root + "/images/fs.img", pattern(200000, 'r'));
    write_file(root + "/images/kern.img", pattern(10000, 'k'));
    write_file(root + "/images/rd.bin", pattern(last_image, 'd'));
    return root;
}

// The package of the group configuration at `root`, with the entries it must hold.
void generate_group(const std::string& root, PackageEntries& z) {
    // The package goes into the configuration's own root, which each test removes at its end.
    const std::string out = root + "/group.zip";
    Json::Value done = generate(release_request(root, "p1", out));
    // This ASSERT returns only from this helper, so each caller checks HasFatalFailure afterwards.
    ASSERT_FALSE(done.isMember("error")) << json_text(done) << log_text();
    expect_package(out, {"partition.bin", "rootfs.ubi", "kern.img", "rd.bin", "sys.img", "download.json",
                         "fota.json"}, z);
}

TEST(ReleaseHost, GroupChildrenSitAtTheirPartitionOffsets) {
    std::string root = make_group_config(3000);
    PackageEntries z;
    generate_group(root, z);
    if (HasFatalFailure()) return;
    const std::string& ubi = z.files["rootfs.ubi"];
    // The image covers only the volume's blocks, not the 1 MiB partition.
    ASSERT_EQ(ubi.size(), 512u * 1024);  // two layout blocks and two of data, half the partition
    const size_t mib = 1 << 20, kern = mib, rd = mib + 384 * 1024;
    // The UBI image is followed by 0xFF up to 1 MiB. Next come kern's 10000 bytes, zero-padded by
    // 2288 to 12288. Then 0xFF runs through the rest of kern's partition and all of spare, 393216
    // − 12288 = 380928 bytes, up to rd's offset. Last are rd's 3000 bytes and 1096 zeros to 4096.
    // The total is 1445888.
    std::string want = ubi + std::string(mib - ubi.size(), '\xFF') + pattern(10000, 'k') + std::string(2288, '\0') +
                       std::string(rd - kern - 12288, '\xFF') + pattern(3000, 'd') + std::string(1096, '\0');
    const std::string& group = z.files["sys.img"];
    EXPECT_EQ(group.size(), want.size());
    EXPECT_TRUE(group == want);
    // The UBI part of the group still reads back as the volume.
    std::string path = root + "/sys.img";
    // Cutting the first 512 KiB out of the group must give back a readable UBI image.
    write_file(path, group.substr(0, ubi.size()));
    Json::Value image = read_ubi_image_file(path, 131072);
    expect_ubi_blocks(image, 4u, 4096);
    std::vector<Row> rows = table_rows(z.files["partition.bin"]);
    ASSERT_GE(rows.size(), 8u);
    EXPECT_EQ(rows[3].name, "sys");
    EXPECT_EQ(rows[5].name, "kern");
    // The children's offsets within the group must equal their partition offsets relative to the
    // group's start.
    EXPECT_EQ(rows[5].start - rows[3].start, kern);
    EXPECT_EQ(rows[7].name, "rd");
    EXPECT_EQ(rows[7].start - rows[3].start, rd);
    // The group's start is 0x10000000 + 128 KiB = 268566528.
    EXPECT_EQ(parse(z.files["fota.json"]), parse(R"([{"partition": "sys", "start": 268566528, "image": "sys.img"}])"));
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

// An over-the-air update writes the group image over the group, so it is
// what a device holds there after the download: a sparse child expanded
// (its don't-care blocks erased, as is every byte no image fills), and a
// flash whose erased value is not known gives no group image.
TEST(ReleaseHost, GroupImageIsWhatADeviceHoldsAfterTheDownload) {
    std::string root = make_group_config(3000);
    const std::string fill = "\x01\x02\x03\x04";
    // The sparse kern image has a raw block of 'k', two blocks filled with the 4-byte pattern,
    // three don't-care blocks, and a raw block of 'z'. That is 7 blocks of 4096 bytes.
    write_file(root + "/images/kern.img",
               sparse_test::container({}, {{sparse_test::kRaw, 1, pattern(4096, 'k')},
                                           {sparse_test::kFill, 2, fill},
                                           {sparse_test::kDontCare, 3, ""},
                                           {sparse_test::kRaw, 1, pattern(4096, 'z')}}));
    PackageEntries z;
    generate_group(root, z);
    if (HasFatalFailure()) return;
    const std::string& ubi = z.files["rootfs.ubi"];
    const size_t mib = 1 << 20, kern = mib, rd = mib + 384 * 1024;
    std::string expanded = pattern(4096, 'k');
    // Two 4096-byte blocks of a 4-byte fill are 2048 repetitions.
    for (int i = 0; i < 2048; ++i) expanded += fill;
    // Don't-care blocks expand to the erased value. The expanded image is 28672 bytes, a multiple
    // of 4096, so no zero padding follows it.
    expanded += std::string(3 * 4096, '\xFF') + pattern(4096, 'z');
    const std::string want = ubi + std::string(mib - ubi.size(), '\xFF') + expanded +
                             std::string(rd - kern - expanded.size(), '\xFF') + pattern(3000, 'd') +
                             std::string(1096, '\0');
    EXPECT_EQ(z.files["sys.img"].size(), want.size());
    EXPECT_TRUE(z.files["sys.img"] == want);
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);

    // No erased value to fill the bytes between the children with.
    root = make_group_config(3000);
    const std::string out = root + "/group.zip";
    // The same flash file without "erasedValue". The group needs that value for the bytes between
    // its children.
    write_file(root + "/config/flash/nand.json", R"({"name": "nand-8m", "type": "nand", "pebSize": "128KiB",
        "minIoSize": "2048", "flashSize": "8MiB", "devices": [{"name": "chip", "vendorId": "0x2C", "deviceId": "0xDA"}]})");
    Json::Value done = generate(release_request(root, "p1", out));
    EXPECT_TRUE(done.isMember("error")) << json_text(done);
    EXPECT_NE(log_text().find("error: fota group \"sys\" is filled between its images with the erased value of "
                              "flash \"nand0\", which flash config \"nand-8m\" in \"" + root +
                              "/config/flash/nand.json\" does not give: add its \"erasedValue\" (e.g. \"0xFF\").\n"),
              std::string::npos)
        << log_text();
    // The failed release must leave no package behind.
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

TEST(ReleaseHost, GroupChildLargerThanItsPartitionFailsNamingIt) {
    // 128 KiB + 1 = 131073 bytes is one byte more than rd's 131072-byte partition.
    std::string root = make_group_config(128 * 1024 + 1);
    std::string out = root + "/group.zip";
    Json::Value done = generate(release_request(root, "p1", out));
    EXPECT_TRUE(done.isMember("error")) << json_text(done);
    EXPECT_NE(log_text().find("error: image \"rd\" (131073 bytes) does not fit partition \"rd\" (131072 bytes) of "
                              "group \"sys\".\n"),
              std::string::npos)
        << log_text();
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

// Every log line of a job reaches the host before the job's event: the
// success line and the last line of a failure, run after run.
TEST(ReleaseHost, EveryLogLineComesBeforeTheJobsEvent) {
    // The package is generated 80 times. Every fourth run, runs 3, 7, 11 and so on, asks for a
    // missing product so that it fails.
    std::string config = make_config();
    EngineHost& host = EngineHost::instance();
    host.start();
    for (int run = 0; run < 80; ++run) {
        SCOPED_TRACE(run);
        const bool fail = run % 4 == 3;
        std::string out = config + "/order.zip";
        // Clearing the events and logs before each run keeps one run's lines from counting for the
        // next.
        host.clear();
        Json::Value request = release_request(config, fail ? "nosuch" : "p1", out);
        ASSERT_EQ(host.release_generate(json_text(request).c_str()), 0);
        HostEvent done;
        ASSERT_TRUE(host.wait_event(8, 60000, &done));
        // Events are scanned in the order they arrived. Only those before the first event 8 count.
        std::vector<HostEvent> events = host.events();
        const std::string last = fail ? "error: no specified product found.\n" : "Release package generated successfully!\n";
        bool seen = false;
        for (const HostEvent& e : events) {
            if (e.number() == 8) break;
            // Event 0 carries a log line. The run's last line has to be among the events before
            // event 8.
            if (e.number() == 0 && e.message() == last) seen = true;
        }
        EXPECT_TRUE(seen) << last;
        // The loop stops at the first run without the line, so one lost line gives one failure
        // instead of many.
        if (!seen) break;
        // The package is removed, so every successful run writes a new one.
        unlink(out.c_str());
    }
}

}  // namespace
