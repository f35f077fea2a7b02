// The "aptb", fuse and "finf" images, byte by byte.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>

#include "release/finf_image.h"
#include "release/generators.h"
#include "release/ptable_image.h"
#include "dev_keys.h"
#include "release_rows.h"
#include "test_util.h"

namespace {

struct Fd {
    // Each Fd takes its descriptor from scratch_fd and closes it when it leaves scope, so every
    // case writes into its own empty file.
    int fd = scratch_fd();
    ~Fd() { close(fd); }
};

// Builds the laid-out rows directly, bypassing layout. Row i is named "p<i>", has format raw,
// starts at i*4096 and is 4096 bytes long. emplace gives the optional partitions a value even when
// rows is 0.
Release flat_release(unsigned rows) {
    Release release;
    release.partitions.emplace();
    for (unsigned i = 0; i < rows; ++i)
        release.partitions->push_back(layout_row("p" + std::to_string(i), "raw", i * 4096, 4096, 2));
    return release;
}

// The table layout asserted here: "BTPA", a little-endian row count at 4, then 68-byte rows from
// offset 8. Each row holds the name (32 bytes) at +0, the format at +32, the start at +48, the
// size at +52, the vstart at +56 and the vsize at +60. The file is always 8 + 32*68 = 2184 bytes,
// so unused rows are zero padding.
TEST(PartitionTableImage, RowsAndPadding) {
    Release release = flat_release(2);
    std::vector<LayoutRow>& rows = *release.partitions;
    // Because the name fills all 32 bytes without a terminator, row 1 must still start exactly at
    // 8 + 68 = 76.
    rows[0].name = std::string(32, 'N');  // fills the field, no NUL
    rows[0].format = "flash";
    // The configured vstart of the flash row becomes its own vstart and the base for the rows
    // inside it. Row 1 gets 0x1000 + 4096 = 0x2000.
    rows[0].configuredVstart = "0x1000";
    rows[1].name = "ptable";
    Fd out;
    ASSERT_EQ(image_generate_aptb(release, out.fd), 0);
    std::vector<uint8_t> b = read_fd(out.fd);
    ASSERT_EQ(b.size(), 2184u);
    EXPECT_EQ(memcmp(b.data(), "BTPA", 4), 0);
    EXPECT_EQ(le32(b, 4), 2u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 40), std::string(32, 'N'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[40])), "flash");
    const size_t r1 = 8 + 68;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[r1])), "ptable");
    EXPECT_EQ(le32(b, 8 + 56), 0x1000u);        // explicit vstart
    EXPECT_EQ(le32(b, r1 + 48), 4096u);         // start
    EXPECT_EQ(le32(b, r1 + 52), 4096u);         // size
    EXPECT_EQ(le32(b, r1 + 56), 0x1000u + 4096);  // base of the flash + start
    // The row named "ptable" reports the table's own 2184 bytes as its vsize, not its 4096-byte
    // partition size.
    EXPECT_EQ(le32(b, r1 + 60), 2184u);         // vsize of the table
    EXPECT_EQ(le32(b, r1 + 64), 2u);
    for (size_t i = 8 + 2 * 68; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(PartitionTableImage, Limits) {
    Fd full;
    // 32 rows fill the table exactly, so 32 is accepted while 33 is refused below.
    Release release = flat_release(32);
    ASSERT_EQ(image_generate_aptb(release, full.fd), 0);
    EXPECT_EQ(le32(read_fd(full.fd), 4), 32u);
    // Without a configured vstart, the row's vstart field is all ones.
    EXPECT_EQ(le32(read_fd(full.fd), 8 + 56), 0xFFFFFFFFu);  // no virtual base

    struct Case { Release release; const char* line; };
    Release big = flat_release(1);
    (*big.partitions)[0].start = (1ull << 32) + 4096;
    Release tree = flat_release(0);
    // Partitions that are only described and not laid out are refused: the table is built from
    // laid-out rows.
    tree.partitions.reset();
    tree.description["partitions"] = parse_json(R"({"partitions": []})");
    Case cases[] = {{flat_release(33), "error: too many partition tables defined.\n"},
                    {std::move(big), "error: start of partition \"p0\" does not fit in 32 bits.\n"},
                    {std::move(tree), "error: partitions are not laid out when generating the partition table.\n"}};
    for (Case& c : cases) {
        Fd out;
        testing::internal::CaptureStdout();
        EXPECT_EQ(image_generate_aptb(c.release, out.fd), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        // A refused table writes nothing to the output descriptor.
        EXPECT_TRUE(read_fd(out.fd).empty());
    }
}

// The fuse image is 128 bytes: zeros everywhere except the 32-byte root key hash at offsets 64 to
// 95.
TEST(FuseImage, RootKeyHashAtOffset64AndWrongHashesRefused) {
    // The pid in the directory name keeps parallel runs of this test apart.
    const std::string dir = testing::TempDir() + "/fuse_" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    const std::string path = dir + "/hash.bin", rot = dir + "/rot.pem", other = dir + "/other.pem";
    ASSERT_TRUE(dev_keys::make_key(rot));
    ASSERT_TRUE(dev_keys::make_key(other));
    const std::string hash = dev_keys::root_key_hash(rot);
    ASSERT_EQ(hash.size(), 32u);
    // Only the first 32 bytes of the file are fused.
    std::ofstream(path, std::ios::binary) << hash << std::string(32, 'x');
    Release release;
    Json::Value& security = release.description["security"];
    security["rootPkHash"] = path;
    // The root key is picked out by the "--rot-key" option and not by its position, so another key
    // sits at index 0.
    security["keys"][0]["option"] = "--nt-fw-key";
    security["keys"][0]["param"] = other;
    security["keys"][1]["option"] = "--rot-key";
    security["keys"][1]["param"] = rot;
    Fd out;
    ASSERT_EQ(image_generate_fuse(release, out.fd), 0);
    std::vector<uint8_t> b = read_fd(out.fd);
    ASSERT_EQ(b.size(), 128u);
    for (size_t i = 0; i < 128; ++i)
        ASSERT_EQ(b[i], (i >= 64 && i < 96) ? uint8_t(hash[i - 64]) : 0) << i;

    // Renders bytes as lowercase two-digit hex, the form in which the mismatch message prints both
    // hashes.
    auto hex = [](const std::string& bytes) {
        std::string h;
        char two[3];
        for (unsigned char c : bytes) snprintf(two, sizeof two, "%02x", c), h += two;
        return h;
    };
    const std::string short_path = dir + "/short.bin", other_hash = dir + "/other.bin";
    // Only 20 bytes of hash are written, which is below the 32 that must be fused.
    std::ofstream(short_path, std::ios::binary) << hash.substr(0, 20);
    std::ofstream(other_hash, std::ios::binary) << dev_keys::root_key_hash(other);
    struct Case {
        std::string path, rot, line;
    } cases[] = {
        {short_path, rot, "error: root key hash \"" + short_path + "\" is shorter than 32 bytes.\n"},
        {dir, rot, "error: root key hash \"" + dir + "\" is not a regular file.\n"},
        {"", rot, "error: open raw image \"\" failed.\n"},
        // The hash of another key than the root key: every device would refuse the package.
        {other_hash, rot,
         "error: root key \"" + rot + "\" (hash " + hex(hash) + ") does not match the fused hash " +
             hex(dev_keys::root_key_hash(other)) + " of \"" + other_hash + "\".\n"},
        {path, dir + "/missing.pem", "error: root key \"" + dir + "/missing.pem\" cannot be loaded.\n"},
        {path, path, "error: root key \"" + path + "\" cannot be loaded.\n"},
        {path, "",
         "error: no root key (--rot-key) in the template's \"security\" \"keys\" to check the fused hash against: "
         "add {\"option\": \"--rot-key\", \"param\": \"<key file>\"} to them.\n"},
    };
    for (const Case& c : cases) {
        security["rootPkHash"] = c.path;
        // An empty rot entry drops keys[1] so that no "--rot-key" remains. This case is last
        // because later cases would need that entry back.
        if (c.rot.empty())
            security["keys"].resize(1);
        else
            security["keys"][1]["param"] = c.rot;
        Fd bad;
        testing::internal::CaptureStdout();
        EXPECT_EQ(image_generate_fuse(release, bad.fd), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        // Every refusal leaves the output empty.
        EXPECT_TRUE(read_fd(bad.fd).empty());
    }
    // Removes the keys and hash files made for this test.
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Each record is a 144-byte header followed by 72 bytes per device: 144 + 72 = 216 for one device
// and 144 + 144 = 288 for two, which gives 504 in total. The header opens with "FNIF", then the
// first device's 16-bit vendor and device ids and its name, then the type at 72.
TEST(FinfImage, TwoRecordsAndWriteBack) {
    Json::Value flashes = parse_json(R"([
      {"type": "nand", "erasedValue": "0xFF", "pebSize": "128KiB", "minIoSize": 2048, "flashSize": "8GiB",
       "devices": [{"name": "chip", "vendorId": "0x12D1", "deviceId": "4817"}]},
      {"type": "nor", "erasedValue": 0, "pageSize": "256", "flashSize": "16MiB",
       "devices": [{"name": "a", "vendorId": "1", "deviceId": "2"},
                   {"name": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "vendorId": "3", "deviceId": "0xffff"}]}])");
    Fd out;
    // The last argument shows up as byte 137 of the record: 1 here and 0 for the second record.
    ASSERT_EQ(image_write_finf(flashes[0], out.fd, 1), 0);
    ASSERT_EQ(image_write_finf(flashes[1], out.fd, 0), 0);
    std::vector<uint8_t> b = read_fd(out.fd);
    ASSERT_EQ(b.size(), 504u);
    EXPECT_EQ(memcmp(b.data(), "FNIF", 4), 0);
    // "0x12D1" is parsed as hex and "4817" as decimal. Both name the same value.
    EXPECT_EQ(b[4] | b[5] << 8, 0x12D1);
    EXPECT_EQ(b[6] | b[7] << 8, 4817);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[8])), "chip");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[72])), "nand");
    EXPECT_EQ(le32(b, 104), 2048u);
    // "128KiB" becomes 131072.
    EXPECT_EQ(le32(b, 108), 131072u);
    EXPECT_EQ(le32(b, 128), 0u);
    // 8 GiB is 2^33, so the low word at 128 is 0 and the high word at 132 is 2.
    EXPECT_EQ(le32(b, 132), 2u);  // 8 GiB keeps its high bits
    EXPECT_EQ(b[136], 0xFF);
    EXPECT_EQ(b[137], 1);
    // The device count sits at 140, and the device rows follow from 144. The first row repeats the
    // header's device.
    EXPECT_EQ(le32(b, 140), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[144 + 8])), "chip");
    const size_t second = 216;
    EXPECT_EQ(b[second + 137], 0);
    EXPECT_EQ(le32(b, second + 140), 2u);
    // For the nor flash, pageSize "256" lands at offset 112 of its header.
    EXPECT_EQ(le32(b, second + 112), 256u);
    const size_t row2 = second + 144 + 72;
    EXPECT_EQ(b[row2 + 2] | b[row2 + 3] << 8, 0xFFFF);
    // The 70-character name is cut to the 64-byte field with no terminator.
    EXPECT_EQ(std::string(b.begin() + row2 + 8, b.begin() + row2 + 72), std::string(64, 'b'));

    // Generating rewrites the text values in the JSON as parsed numbers.
    EXPECT_TRUE(flashes[0]["pebSize"].isUInt());
    EXPECT_EQ(flashes[0]["pebSize"].asUInt(), 131072u);
    EXPECT_EQ(flashes[0]["erasedValue"].asUInt(), 255u);
    EXPECT_EQ(flashes[0]["flashSize"].asUInt64(), 8ull << 30);
    EXPECT_EQ(flashes[0]["devices"][0]["vendorId"].asUInt(), 0x12D1u);
    // A second generation reads the numbers back to the same record.
    Fd again;
    ASSERT_EQ(image_write_finf(flashes[0], again.fd, 1), 0);
    std::vector<uint8_t> c = read_fd(again.fd);
    // Compares the second record's 216 bytes against the first 216 bytes of b.
    EXPECT_TRUE(std::equal(c.begin(), c.end(), b.begin()));
}

TEST(FinfImage, NumberTexts) {
    // Numbers are decimal or 0x hex. Refused inputs are a minus sign, a trailing space, a bare
    // "0x", an empty text, and any vendor id above 0xFFFF, whether written as 0x10000 or 65536.
    struct Case { const char* erased; const char* vendor; int result; } cases[] = {
        {"255", "0x10", 0}, {"0x1FF", "16", 0}, {"-1", "1", -1}, {"255 ", "1", -1},
        {"0x", "1", -1},    {"1", "0x10000", -1}, {"1", "65536", -1}, {"1", "", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.erased) + "/" + c.vendor);
        Json::Value flash;
        flash["erasedValue"] = c.erased;
        flash["devices"][0]["vendorId"] = c.vendor;
        flash["devices"][0]["deviceId"] = "1";
        Fd out;
        EXPECT_EQ(image_write_finf(flash, out.fd, 0), c.result);
        // One device gives a 216-byte record. A refusal writes nothing.
        EXPECT_EQ(read_fd(out.fd).size(), c.result == 0 ? 216u : 0u);
        if (c.result == 0) {
            // Both accepted erased values, "255" and "0x1FF", are written back as 255.
            EXPECT_EQ(flash["erasedValue"].asUInt(), 255u);
        }
    }
    Json::Value none = parse_json(R"({"devices": []})");
    Fd out;
    // A flash with no devices is refused.
    EXPECT_EQ(image_write_finf(none, out.fd, 0), -1);
}

}  // namespace
