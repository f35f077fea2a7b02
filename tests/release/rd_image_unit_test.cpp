// The reliable-data image: the container byte by byte, and the builder that
// reads a set's record files below the configuration root.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>

#include "config_fixture.h"
#include "package_reader.h"
#include "release/config_dir.h"
#include "release/generators.h"
#include "release/image_factory.h"
#include "release/rd_image.h"
#include "test_util.h"

namespace {

// Copies the whole fixed-size container, kReldataImageSize bytes, into a vector so tests can index
// it by offset and compare images. The builder tests below expect that size to be 65536.
std::vector<uint8_t> bytes_of(const ReliableDataImage& image) {
    return std::vector<uint8_t>(image.bytes, image.bytes + kReldataImageSize);
}

// Hands the string's bytes and length to reldata_image_add_record. In these tests it returns the
// data length when the record is taken and -1 when it is refused.
int add(ReliableDataImage& image, uint32_t id, const std::string& name, const std::string& data) {
    return reldata_image_add_record(image, id, name.c_str(), reinterpret_cast<const uint8_t*>(data.data()),
                                    data.size());
}

// RFC 1950 Adler-32, written out here rather than taken from zlib.
uint32_t adler(const std::vector<uint8_t>& b, size_t from, size_t to) {
    // Sums over the half-open range [from, to): a starts at 1 and s at 0, and both are reduced mod
    // 65521 after each byte. The result packs s into the high 16 bits and a into the low 16 bits,
    // so an empty range gives 1.
    uint32_t a = 1, s = 0;
    for (size_t i = from; i < to; ++i) {
        a = (a + b[i]) % 65521;
        s = (s + a) % 65521;
    }
    return s << 16 | a;
}

// The python reader's view of an image's bytes.
Json::Value python_view(const std::vector<uint8_t>& b) {
    // The process id in the name keeps test processes that run at once from writing the same temp
    // file. The file is removed as soon as the script has printed its JSON.
    std::string path = testing::TempDir() + "/rd_" + std::to_string(getpid()) + ".bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    // The script reports the records it finds, the counter, the end-marker offset, where the
    // checksum ends, and flags such as checksum_ok, used_ok and fill_ff. The tests below check
    // these.
    Json::Value v = run_python_json("check_rd_image.py", "'" + path + "'");
    unlink(path.c_str());
    return v;
}

TEST(ReliableDataImage, EmptyContainer) {
    auto image = reldata_image_create();
    std::vector<uint8_t> b = bytes_of(*image);
    // Words at offsets 0 to 20: magic, checksum, 0x1019, used, counter and the end marker. The
    // marker sits at 20, where the first record would start.
    const uint32_t header[] = {0xCAFECAFE, 0, 0x1019, 0, 1, 0xDADADADA};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(le32(b, 4 * i), header[i]) << i;
    // Every byte after the 24-byte header is the erased value 0xFF.
    for (size_t i = 24; i < b.size(); ++i) ASSERT_EQ(b[i], 0xFF) << i;
}

// The worked example: IMEI record "imei" holding "abc".
TEST(ReliableDataImage, OneRecordByteLayout) {
    auto image = reldata_image_create();
    // Traced layout: id at 20, size word at 24, the name from 28 zero-filled up to 152, a check
    // word at 152, and data from 156. Each record header therefore takes 136 bytes.
    ASSERT_EQ(add(*image, kReldataIdImei, "imei", "abc"), 3);
    std::vector<uint8_t> b = bytes_of(*image);
    EXPECT_EQ(le32(b, 0), 0xCAFECAFEu);
    EXPECT_EQ(le32(b, 4), 0x5FB908B9u);
    EXPECT_EQ(le32(b, 8), 0x1019u);
    // 159 = 156 + 3: used counts the end of the unpadded data, not the pad byte at 159.
    EXPECT_EQ(le32(b, 12), 159u);
    // The counter is one more than the number of records in every case shown here: 1 when empty, 2
    // here, 3 with two records and 5 with four.
    EXPECT_EQ(le32(b, 16), 2u);
    EXPECT_EQ(le32(b, 20), 0xCAFE0010u);
    // 0x01000004 holds the pad count 1 in its top byte and the rounded length 4 in its low 24
    // bits.
    EXPECT_EQ(le32(b, 24), 0x01000004u);
    EXPECT_EQ(std::string(b.begin() + 28, b.begin() + 32), "imei");
    for (size_t i = 32; i < 152; ++i) ASSERT_EQ(b[i], 0) << i;  // name tail and reserved
    EXPECT_EQ(le32(b, 152), 0xA29B6D9Eu);
    EXPECT_EQ(std::string(b.begin() + 156, b.begin() + 159), "abc");
    EXPECT_EQ(b[159], 0xFF);
    EXPECT_EQ(le32(b, 160), 0xDADADADAu);
    for (size_t i = 164; i < b.size(); ++i) ASSERT_EQ(b[i], 0xFF) << i;

    Json::Value py = python_view(b);
    ASSERT_EQ(py["records"].size(), 1u) << py;
    EXPECT_TRUE(py["checksum_ok"].asBool());
    EXPECT_TRUE(py["records"][0]["check_ok"].asBool());
    // 160 = 156 + 4, the data rounded up to a whole word.
    EXPECT_EQ(py["marker"].asUInt(), 160u);
}

TEST(ReliableDataImage, PadCountsAndSizeWords) {
    // A length of 1 pads 3 to a rounded 4, 4 pads nothing, and 5 pads 3 to a rounded 8.
    struct Case { size_t length; uint32_t size_word; } cases[] = {
        {1, 0x03000004}, {2, 0x02000004}, {3, 0x01000004}, {4, 0x00000004}, {5, 0x03000008}};
    for (const Case& c : cases) {
        auto image = reldata_image_create();
        ASSERT_EQ(add(*image, kReldataIdMep, "r", std::string(c.length, 'x')), int(c.length));
        std::vector<uint8_t> b = bytes_of(*image);
        // The low 24 bits of the size word are the padded data length.
        size_t rounded = c.size_word & 0xFFFFFF;
        EXPECT_EQ(le32(b, 24), c.size_word) << c.length;
        for (size_t i = 156 + c.length; i < 156 + rounded; ++i) EXPECT_EQ(b[i], 0xFF) << c.length;
        EXPECT_EQ(le32(b, 156 + rounded), 0xDADADADAu) << c.length;
        EXPECT_EQ(le32(b, 12), 156 + c.length) << c.length;
        // The checksum starts at offset 8, after the magic and the checksum word itself. It runs
        // through the padded data and stops before the end marker.
        EXPECT_EQ(le32(b, 4), adler(b, 8, 156 + rounded)) << c.length;
    }
}

TEST(ReliableDataImage, TwoRecordsBackToBack) {
    auto image = reldata_image_create();
    ASSERT_EQ(add(*image, kReldataIdImei, "imei", "12345"), 5);
    ASSERT_EQ(add(*image, kReldataIdOther, "cal", "zz"), 2);
    std::vector<uint8_t> b = bytes_of(*image);
    // The first record's 5 bytes round up to 8, so the second header starts at 20 + 136 + 8 = 164.
    const size_t second = 20 + 136 + 8;
    EXPECT_EQ(le32(b, 16), 3u);
    EXPECT_EQ(le32(b, second), 0xCAFE0020u);
    // Used ends at the second record's unpadded data: its data start (second + 136) plus 2.
    EXPECT_EQ(le32(b, 12), second + 136 + 2);
    EXPECT_EQ(le32(b, second + 136 + 4), 0xDADADADAu);
    // second + 140 is the second record's data start plus its 2 bytes rounded to 4, which is where
    // the end marker begins.
    EXPECT_EQ(le32(b, 4), adler(b, 8, second + 140));

    Json::Value py = python_view(b);
    ASSERT_EQ(py["records"].size(), 2u) << py;
    for (const Json::Value& r : py["records"]) {
        EXPECT_TRUE(r["check_ok"].asBool()) << r;
        EXPECT_TRUE(r["pad_ff"].asBool()) << r;
    }
    EXPECT_EQ(py["records"][1]["name"].asString(), "cal");
    // The reader reports data as lowercase hex, so "zz" reads as 7a7a.
    EXPECT_EQ(py["records"][1]["data"].asString(), "7a7a");
    EXPECT_TRUE(py["used_ok"].asBool());
    EXPECT_TRUE(py["checksum_ok"].asBool());
    EXPECT_TRUE(py["fill_ff"].asBool());
}

// A refused record leaves the image as it was.
TEST(ReliableDataImage, LimitsOfNameAndRoom) {
    auto image = reldata_image_create();
    std::vector<uint8_t> before = bytes_of(*image);
    // A 116-byte name is refused and a 115-byte one is taken, so the name field keeps at most 115
    // bytes plus the NUL written after them.
    EXPECT_EQ(add(*image, kReldataIdOther, std::string(116, 'n'), "a"), -1);
    EXPECT_EQ(add(*image, kReldataIdOther, "big", std::string(kReldataMaxData + 1, 'd')), -1);
    EXPECT_TRUE(bytes_of(*image) == before);

    ASSERT_EQ(add(*image, kReldataIdOther, std::string(115, 'n'), "a"), 1);
    EXPECT_EQ(bytes_of(*image)[28 + 115], 0);  // the NUL ends the name field

    auto full = reldata_image_create();
    // 65376 = 65536 - 20 - 136 - 4: the header words, one record header and the end marker. A
    // record of that size puts the marker in the last word, at 65532.
    EXPECT_EQ(kReldataMaxData, 65376u);
    ASSERT_EQ(add(*full, kReldataIdOther, "big", std::string(kReldataMaxData, 'd')), int(kReldataMaxData));
    std::vector<uint8_t> b = bytes_of(*full);
    EXPECT_EQ(le32(b, 65532), 0xDADADADAu);
    EXPECT_EQ(le32(b, 12), 65532u);
    // Even empty data needs a 136-byte header, which the full image lacks, so the counter stays at
    // 2.
    EXPECT_EQ(add(*full, kReldataIdOther, "more", ""), -1);
    EXPECT_EQ(le32(bytes_of(*full), 16), 2u);

    // Records that together overflow: the second does not fit.
    auto two = reldata_image_create();
    ASSERT_EQ(add(*two, kReldataIdOther, "a", std::string(40000, 'a')), 40000);
    // 65536 - (20 + 136 + 40000) - 136 - 4 bytes are left.
    EXPECT_EQ(add(*two, kReldataIdOther, "b", std::string(25241, 'b')), -1);
    // 65536 - 40156 - 136 - 4 = 25240, so one byte more does not fit.
    EXPECT_EQ(add(*two, kReldataIdOther, "b", std::string(25240, 'b')), 25240);
}

// Data holding the end-marker word at an aligned offset ends the checksum
// there; an unaligned one does not. The records are unaffected either way.
TEST(ReliableDataImage, MarkerWordInDataEndsTheChecksum) {
    // In the first case the marker word starts at 160, a multiple of 4. In the second it starts at
    // 157.
    const std::string marker = "\xDA\xDA\xDA\xDA";
    struct Case { std::string data; size_t sum_end; } cases[] = {
        {"abcd" + marker + "efgh", 156 + 4},
        {"a" + marker + "fgh", 156 + 8 + 136 + 4},  // the end marker after "after"
    };
    for (const Case& c : cases) {
        auto image = reldata_image_create();
        ASSERT_EQ(add(*image, kReldataIdOther, "m", c.data), int(c.data.size()));
        ASSERT_EQ(add(*image, kReldataIdOther, "after", "x"), 1);
        std::vector<uint8_t> b = bytes_of(*image);
        // In the first case the sum stops at 160, inside the record's data, although the real end
        // marker lies beyond the second record. The reader still finds both records.
        EXPECT_EQ(le32(b, 4), adler(b, 8, c.sum_end)) << c.sum_end;
        EXPECT_EQ(le32(b, 16), 3u);
        Json::Value py = python_view(b);
        EXPECT_EQ(py["records"].size(), 2u) << py;
        EXPECT_EQ(py["sum_end"].asUInt(), c.sum_end);
        EXPECT_TRUE(py["checksum_ok"].asBool());
        EXPECT_TRUE(py["used_ok"].asBool());
    }
}

TEST(ReliableDataImage, RecordIds) {
    // Only the exact texts "IMEI" and "MEP" get their own ids. Any other text, lowercase or empty,
    // gets 0xCAFE0020.
    EXPECT_EQ(reldata_record_id("IMEI"), 0xCAFE0010u);
    EXPECT_EQ(reldata_record_id("MEP"), 0xCAFE0015u);
    EXPECT_EQ(reldata_record_id("imei"), 0xCAFE0020u);
    EXPECT_EQ(reldata_record_id(""), 0xCAFE0020u);
}

// Each test gets a fresh tree as the configuration root and a fresh output descriptor, which
// TearDown closes.
class ReliableDataBuilder : public testing::Test {
protected:
    TempTree tree;
    std::string dir;
    int out = scratch_fd();
    void SetUp() override {
        // Setting the root before each test makes the sets' "path" values resolve below the temp
        // tree. dir is the absolute prefix used in the expected printed lines.
        release_set_config_root(tree.root());
        dir = tree.root() + "/reliabledata/dev1/";
    }
    void TearDown() override { close(out); }

    // Returns what the generator printed to stdout and checks its return value against expect. The
    // depth is passed through unchanged.
    std::string build(const std::string& set_json, int expect, int depth = 1) {
        Json::Value set = parse_json(set_json);
        return captured_stdout([&] { EXPECT_EQ(image_generate_rd(set, out, depth), expect); });
    }
};

TEST_F(ReliableDataBuilder, RecordsInOrderWithTheirIds) {
    tree.write("reliabledata/dev1/imei.bin", "356938035643809");
    tree.write("reliabledata/dev1/mep.bin", "mep");
    tree.write("reliabledata/dev1/sub/cal.bin", std::string("\x00\x01\x02\x03", 4));
    tree.write("reliabledata/dev1/x.bin", "x");
    // The "image" text, "sub/" included, becomes the record's name. An entry without "id" gets
    // 0xCAFE0020, the same as lowercase "imei".
    std::string printed = build(R"({"path": "dev1", "images": [
        {"image": "imei.bin", "id": "IMEI"}, {"image": "mep.bin", "id": "MEP"},
        {"image": "sub/cal.bin", "id": "imei"}, {"image": "x.bin"}]})", 0);
    std::string expected;
    // Each record prints a Reading line, then a Done line, in the set's order.
    for (const char* name : {"imei.bin", "mep.bin", "sub/cal.bin", "x.bin"})
        expected += "    Reading image from \"" + dir + name + "\" ...\n    Done.\n";
    EXPECT_EQ(printed, expected);

    // The output descriptor holds the whole 65536-byte container, not just the used part.
    std::vector<uint8_t> b = read_fd(out);
    ASSERT_EQ(b.size(), 65536u);
    Json::Value py = python_view(b);
    ASSERT_EQ(py["records"].size(), 4u) << py;
    const struct { uint32_t id; const char* name; const char* data; } want[] = {
        {0xCAFE0010, "imei.bin", "333536393338303335363433383039"},
        {0xCAFE0015, "mep.bin", "6d6570"},
        {0xCAFE0020, "sub/cal.bin", "00010203"},
        {0xCAFE0020, "x.bin", "78"}};
    for (size_t i = 0; i < 4; ++i) {
        const Json::Value& r = py["records"][Json::ArrayIndex(i)];
        EXPECT_EQ(r["id"].asUInt(), want[i].id) << i;
        EXPECT_EQ(r["name"].asString(), want[i].name);
        EXPECT_EQ(r["data"].asString(), want[i].data);
        EXPECT_TRUE(r["check_ok"].asBool() && r["pad_ff"].asBool() && r["name_zero_filled"].asBool() &&
                    r["reserved_zero"].asBool() && r["high_bits_zero"].asBool()) << r;
    }
    EXPECT_EQ(py["counter"].asUInt(), 5u);
    EXPECT_TRUE(py["used_ok"].asBool() && py["checksum_ok"].asBool() && py["fill_ff"].asBool()) << py;
}

TEST_F(ReliableDataBuilder, NoRecordsGivesTheBareContainer) {
    for (const char* set : {R"({"path": "dev1"})", R"({"path": "dev1", "images": []})"}) {
        // The same output descriptor serves both sets, so it is emptied and rewound before each
        // build.
        ASSERT_EQ(ftruncate(out, 0), 0);
        lseek(out, 0, SEEK_SET);
        EXPECT_EQ(build(set, 0), "");
        // A set with no "images" and a set with an empty list both give a new container's bytes
        // and print nothing.
        EXPECT_TRUE(read_fd(out) == bytes_of(*reldata_image_create())) << set;
    }
}

// Every failure stops at the record that failed and writes nothing.
TEST_F(ReliableDataBuilder, Failures) {
    tree.write("reliabledata/dev1/ok.bin", "ok");
    tree.write("reliabledata/dev1/empty.bin", "");
    tree.write("reliabledata/dev1/huge.bin", std::string(kReldataMaxData + 1, 'h'));
    tree.write("reliabledata/dev1/half.bin", std::string(40000, 'h'));
    tree.write("reliabledata/dev1/sub/x", "");
    const std::string long_name(116, 'L');
    tree.write("reliabledata/dev1/" + long_name, "data");
    // A named pipe in the set's folder is an entry that exists but is not a regular file.
    ASSERT_EQ(mkfifo((dir + "fifo").c_str(), 0600), 0);

    auto reading = [&](const std::string& name) { return "    Reading image from \"" + dir + name + "\" ...\n"; };
    auto opening = [&](const std::string& name) {
        return reading(name) + "error: open raw image \"" + dir + name + "\" failed.\n";
    };
    // Read failures print their error without a trailing newline. The factory test below shows its
    // own line following directly.
    auto unreadable = [&](const std::string& name) {
        return reading(name) + "error: reading image file \"" + dir + name + "\" failed.";
    };
    const std::string ok = reading("ok.bin") + "    Done.\n";
    // Cases: a missing file, a directory and a pipe fail at open. An empty file, data one byte
    // over kReldataMaxData, a 116-byte name, and a second 40000-byte record that no longer fits
    // all fail at reading. The first case shows earlier records still print Done.
    struct Case { std::string images, printed; } cases[] = {
        {R"([{"image": "ok.bin"}, {"image": "gone.bin"}])", ok + opening("gone.bin")},
        {R"([{"image": "sub"}])", opening("sub")},
        {R"([{"image": "fifo"}])", opening("fifo")},
        {R"([{"image": "empty.bin", "id": "IMEI"}])", unreadable("empty.bin")},
        {R"([{"image": "huge.bin"}])", unreadable("huge.bin")},
        {R"([{"image": ")" + long_name + R"("}])", unreadable(long_name)},
        {R"([{"image": "half.bin"}, {"image": "half.bin"}])",
         reading("half.bin") + "    Done.\n" + unreadable("half.bin")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build(R"({"path": "dev1", "images": )" + c.images + "}", -1), c.printed) << c.images;
        // The output descriptor stays empty: no partial image is written on failure.
        EXPECT_TRUE(read_fd(out).empty()) << c.images;
    }
}

TEST_F(ReliableDataBuilder, FailedWriteFails) {
    tree.write("reliabledata/dev1/ok.bin", "ok");
    close(out);
    // A descriptor opened read-only cannot be written, so writing the built image fails and build
    // expects -1.
    out = open("/dev/null", O_RDONLY | O_CLOEXEC);
    build(R"({"path": "dev1", "images": [{"image": "ok.bin"}]})", -1);
}

// Through the factory: the first set whose "path" is the entry's "use", and a
// failed record joined by the factory's own line.
TEST_F(ReliableDataBuilder, ThroughTheImageFactory) {
    tree.write("reliabledata/b/imei.bin", "0123456789");
    Release release;
    // Set "a" would fail on "none", and so would the second set of path "b". Success therefore
    // shows only the first set matching "use" is read.
    release.description = parse_json(R"({"images": [
        {"name": "rd", "io": "out", "format": "rd", "image": "rd.img", "use": "b",
         "rd": [{"path": "a", "images": [{"image": "none"}]},
                {"path": "b", "images": [{"image": "imei.bin", "id": "IMEI"}]},
                {"path": "b", "images": [{"image": "none"}]}]},
        {"name": "bad", "io": "out", "format": "rd", "image": "bad.img", "use": "a",
         "rd": [{"path": "a", "images": [{"image": "empty"}]}]}]})");
    tree.write("reliabledata/a/empty", "");
    // The factory prints its own lines two spaces in, around the builder's four-space lines.
    std::string printed = captured_stdout([&] { EXPECT_EQ(image_open_or_generate("rd", release, 1), 0); });
    EXPECT_EQ(printed, "  Generating rd image \"rd.img\" with id \"rd\" ...\n"
                       "    Reading image from \"" + tree.root() + "/reliabledata/b/imei.bin\" ...\n"
                       "    Done.\n"
                       "  Done.\n");
    const ImageFile* file = release_image_file(release, "rd");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size, 65536u);
    std::vector<uint8_t> b = read_fd(file->fd.get());
    EXPECT_EQ(le32(b, 20), 0xCAFE0010u);
    EXPECT_EQ(std::string(b.begin() + 156, b.begin() + 166), "0123456789");

    // The builder's failure line has no newline, so the factory's line joins it on the same line.
    printed = captured_stdout([&] { EXPECT_EQ(image_open_or_generate("bad", release, 1), -1); });
    EXPECT_EQ(printed, "  Generating rd image \"bad.img\" with id \"bad\" ...\n"
                       "    Reading image from \"" + tree.root() + "/reliabledata/a/empty\" ...\n"
                       "error: reading image file \"" + tree.root() + "/reliabledata/a/empty\" failed."
                       "error: generate rd image \"bad\" failed.\n");
    // A failed image leaves no image file in the release.
    EXPECT_EQ(release_image_file(release, "bad"), nullptr);
}

}  // namespace
