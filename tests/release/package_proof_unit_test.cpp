// The package check against faults of the generator: the examples'
// packages, each with one entry changed the way a faulty generator would
// write it, are refused with a line naming the image, partition or command;
// the packages as generated pass.
#include <gtest/gtest.h>

#include <ziparchive/zip_writer.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/download_words.h"
#include "base/json_text.h"
#include "package_reader.h"
#include "release/config_dir.h"
#include "release/generation_pass.h"
#include "release/generators.h"
#include "release/package_proof.h"
#include "release/package_proof_parts.h"
#include "release/product_resolve.h"
#include "sparse_builder.h"
#include "test_util.h"

namespace {

using Entries = std::map<std::string, std::string>;

// An example's configuration as resolved and the package generated from it.
struct Built {
    // The product as resolved, which the check needs along with the package.
    ReleaseConfig config;
    // Package entries by name, each with its whole contents.
    Entries entries;
};

// Loads the example's configuration directory (an absolute path is used as it is, anything else is
// taken under the source tree's examples), resolves product and variant, generates a zip, reads
// all its entries and deletes it. Stdout is captured for the whole run and shown when the success
// line is missing.
Built build(const std::string& example, const std::string& product, const std::string& variant) {
    Built b;
    testing::internal::CaptureStdout();
    const std::string root =
        example[0] == '/' ? example : std::string(KELVO_TEST_SOURCE_DIR) + "/examples/" + example;
    EXPECT_EQ(release_load_config_dir(root), 0);
    EXPECT_EQ(release_resolve_product(product, variant, false, false, Json::Value(), b.config), 0);
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    const std::string out = testing::TempDir() + "/proof_package_" + std::to_string(getpid()) + ".zip";
    EXPECT_EQ(release_generate(b.config, out), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Release package generated successfully!"), std::string::npos) << log;
    b.entries = read_package_ziparchive(out).files;
    remove(out.c_str());
    return b;
}

// Proves `entries` as a package against `config` (of the configuration
// directory loaded last); the lines it printed.
std::string prove(const ReleaseConfig& config, const Entries& entries, int& result) {
    // Rewrites the entries as a zip (each compressed and 32-bit aligned), runs the check on it
    // with stdout captured, and hands back the check's result through `result`.
    const std::string path = testing::TempDir() + "/proof_case_" + std::to_string(getpid()) + ".zip";
    FILE* f = fopen(path.c_str(), "wb");
    {
        // The writer's scope closes before fclose, so the writer is finished and destroyed before
        // its file is closed.
        ZipWriter writer(f);
        for (const auto& [name, bytes] : entries) {
            writer.StartEntry(name, ZipWriter::kCompress | ZipWriter::kAlign32);
            writer.WriteBytes(bytes.data(), bytes.size());
            writer.FinishEntry();
        }
        writer.Finish();
    }
    fclose(f);
    testing::internal::CaptureStdout();
    result = release_prove_package(config, path);
    remove(path.c_str());
    return testing::internal::GetCapturedStdout();
}

// Writes `v` little-endian at `at`; `b` must already hold four bytes there.
void put_le32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t get_le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The row of `name` in a partition table.
size_t row_at(const std::string& table, const std::string& name) {
    // Scans 68-byte rows after an 8-byte header. Comparing the name's length plus one takes the
    // terminating NUL into the match, so "boot" cannot match a longer name that starts with it. On
    // a miss it records a failure and returns 8, the first row, so the caller can still go on.
    for (size_t r = 8; r + 68 <= table.size(); r += 68)
        if (table.compare(r, name.size() + 1, name.c_str(), name.size() + 1) == 0) return r;
    ADD_FAILURE() << "no row " << name;
    return 8;
}

// The offset of the payload of BL33 (the non-trusted firmware) in a firmware package.
size_t bl33_payload(const std::string& fip) {
    const std::string uuid("\xD6\xD0\xEE\xA7\xFC\xEA\xD5\x4B\x97\x82\x99\x34\xF2\x34\xB6\xE4", 16);
    // Scans 40-byte entries after a 16-byte header; an entry whose first 16 bytes match holds the
    // payload offset as a little-endian word 16 bytes in. A miss records a failure and returns 0.
    for (size_t e = 16; e + 40 <= fip.size(); e += 40)
        if (fip.compare(e, 16, uuid) == 0) return get_le32(fip, e + 16);
    ADD_FAILURE() << "no BL33";
    return 0;
}

// Lowercase digits without a prefix; the expected messages write "0x" themselves.
std::string hex(size_t n) {
    char text[24];
    snprintf(text, sizeof text, "%zx", n);
    return text;
}

// `what` labels the case in failure traces, `change` alters a copy of the package's entries, and
// `line` is the start of the message expected after "error: package check: ".
struct Case {
    const char* what;
    std::function<void(Entries&)> change;
    std::string line;  // the start of the check's line
};

// The untouched package must pass and print exactly the start line and "Done."; then each case, on
// its own fresh copy of the entries, must return -1, print its line and never reach "Done.".
void expect_refused(const Built& built, const std::vector<Case>& cases) {
    int result = 0;
    std::string log = prove(built.config, built.entries, result);
    EXPECT_EQ(result, 0) << log;
    EXPECT_EQ(log, "Checking the package on a model of the device's flashes ...\nDone.\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Entries entries = built.entries;
        c.change(entries);
        log = prove(built.config, entries, result);
        EXPECT_EQ(result, -1);
        EXPECT_NE(log.find("error: package check: " + c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("Done."), std::string::npos) << log;
    }
}

TEST(PackageProof, MinimalExampleWithAFaultyEntryIsRefused) {
    const Built built = build("minimal", "kv100", "debug");
    // In the oversized case, 0x100001 bytes are rounded up to whole 0x1000-byte blocks, giving
    // 0x101000, which exceeds the 0x100000-byte partition.
    expect_refused(built, {
        {"an input image that is not its file", [](Entries& e) { e["boot.img"][100] ^= 1; },
         "image \"boot\": the package's copy (0x3000 bytes) differs from its input file (0x3000 bytes) at byte 0x64"},
        {"a partition moved over its neighbour",
         [](Entries& e) {
             std::string& t = e["partition.bin"];
             // The boot row's start (at byte 48 of its row) becomes 0x30000, inside the partition
             // before it that ends at 0x40000.
             put_le32(t, row_at(t, "boot") + 48, 0x30000);
         },
         "partition \"boot\" (start 0x30000) overlaps the partition before it, which ends at 0x40000"},
        {"a partition name the table cuts at a NUL",
         [](Entries& e) {
             std::string& t = e["partition.bin"];
             // A NUL at the third byte of the name leaves the table saying "fi" where the
             // configuration says "finf".
             t[row_at(t, "finf") + 2] = '\0';
         },
         "partition \"finf\" is read \"fi\" from row 3 of partition.bin"},
        {"a flash command into another partition",
         [](Entries& e) {
             std::string& d = e["download.json"];
             // The replacement is exactly as long as the 20 characters it replaces, so the rest of
             // download.json stays intact.
             d.replace(d.find("\"partition\" : \"boot\""), 20, "\"partition\" : \"data\"");
         },
         "command 6 (\"flash\" of \"boot.img\" into \"data\") names a partition other than the template's \"boot\""},
        {"a flash information record of another geometry",
         [](Entries& e) { put_le32(e["finf.img"], 108, 0x10000); },
         "flash information image \"finf\": its record of flash \"nand0\" is not what the flash file gives"},
        {"an image too large for its partition", [](Entries& e) { e["boot.img"] = std::string(0x100001, 'x'); },
         "command 6 (\"flash\" of \"boot.img\" into \"boot\") writes 0x101000 bytes (the image as the device takes "
         "it, in whole blocks) into partition \"boot\" of 0x100000 bytes"},
        {"a partition name that cannot be a file on the host",
         [](Entries& e) {
             std::string& t = e["partition.bin"];
             // The second byte of "data" becomes a slash, giving "d/ta".
             t[row_at(t, "data") + 1] = '/';
         },
         "\"partition.bin\" names a partition \"d/ta\", which cannot be a file name on the host, where an upload of "
         "\"all\" writes each partition as upload/<name>.<format>"},
    });
}

// A large input image is summed in pieces on several threads: the sum is
// zlib's, the package passes, and one byte changed in its last piece is found.
TEST(PackageProof, LargeInputImageIsHeldAgainstItsFile) {
    // The minimal example is copied to a temporary directory so that its data image can be
    // replaced by a large one.
    const std::string root = testing::TempDir() + "/proof_large_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("rm -rf '" + root + "' && cp -r '" KELVO_TEST_SOURCE_DIR "/examples/minimal' '" + root +
                           "'").c_str()),
              0);
    // 20 << 20 is 0x1400000 bytes, the size in the expected message.
    std::string data(20u << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    FILE* f = fopen((root + "/images/data.img").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    // The sum in pieces is the sum in one (or the check would inflate the image again).
    FILE* input = fopen((root + "/images/data.img").c_str(), "rb");
    ASSERT_NE(input, nullptr);
    uint32_t pieces = 0;
    // The check's piecewise sum over the file from offset 0 must equal one zlib crc32 over the
    // whole buffer.
    EXPECT_TRUE(package_proof::crc_of(package_proof::Slice{fileno(input), 0, data.size()}, pieces));
    fclose(input);
    EXPECT_EQ(pieces, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const Built built = build(root, "kv100", "release");
    expect_refused(built, {
        {"a byte of the large image changed", [](Entries& e) { e["data.img"][(19u << 20) + 7] ^= 1; },
         "image \"data\": the package's copy (0x1400000 bytes) differs from its input file (0x1400000 bytes) at byte "
         "0x1300007"},
    });
    std::system(("rm -rf '" + root + "'").c_str());
}

TEST(PackageProof, FullExampleWithAFaultyEntryIsRefused) {
    const Built built = build("full", "kv200", "");
    // The BL33 offset and the sizes of the firmware package and the UBI image go into the cases'
    // changes and expected messages.
    const size_t bl33 = bl33_payload(built.entries.at("fip.bin"));
    const size_t fip = built.entries.at("fip.bin").size(), ubi = built.entries.at("rootfs.ubi").size();
    // UBI eraseblocks are 0x20000 bytes here: zeroing 0x20000 breaks the header of block 1, and
    // cutting 0x10000 leaves a half block; four zero bytes appended to the firmware package make
    // it 0x4 longer than its table says.
    expect_refused(built, {
        {"a member of the firmware package that is not its image",
         [bl33](Entries& e) { e["fip.bin"][bl33 + 10] ^= 1; },
         "fip image \"fip\" does not carry member \"bl33\" (BL33_IMAGE_ID) as its image holds it"},
        {"a firmware package whose table ends elsewhere", [](Entries& e) { e["fip.bin"] += std::string(4, '\0'); },
         "fip image \"fip\": its table of contents ends the package at 0x" + hex(fip) + ", but it holds 0x" +
             hex(fip + 4) + " bytes"},
        {"a UBI image without its header on an eraseblock",
         [](Entries& e) { e["rootfs.ubi"][0x20000] = 0; },
         "ubi image \"rootfs\": no UBI header begins its eraseblock 1 (at 0x20000) where the 0x20000-byte "
         "eraseblocks of flash \"nand0\" begin"},
        {"a UBI image of half eraseblocks",
         [](Entries& e) { e["rootfs.ubi"].resize(e["rootfs.ubi"].size() - 0x10000); },
         "ubi image \"rootfs\" (0x" + hex(ubi - 0x10000) +
             " bytes) is not a whole number of the 0x20000-byte eraseblocks of flash \"nand0\""},
        {"a UBI volume that is not its image",
         [](Entries& e) {
             // The first data byte of the volume "settings" (its block follows the layout's two).
             std::string& u = e["rootfs.ubi"];
             // Flips the byte at offset 4096 of every eraseblock whose word at 2048 + 8 holds that
             // value, not just the first such block.
             for (size_t peb = 0; peb < u.size(); peb += 0x20000)
                 if (get_le32(u, peb + 2048 + 8) == 0x01000000u) u[peb + 4096] ^= 1;
         },
         "ubi image \"rootfs\": block 0 of volume \"settings\" differs from image \"settings\""},
        {"an LZMA image that decodes to other bytes",
         [](Entries& e) { e["kernel.lzma"][40] ^= 0x40; },
         "lzma image \"kernel\""},
        {"a fuse image of another hash", [](Entries& e) { e["fuse.img"][70] ^= 1; },
         "fuse image \"fuse\" carries the hash"},
        {"a reliable-data record that is not its file",
         [](Entries& e) { e["rd.img"][20 + 136] ^= 1; },
         "rd image \"rd\": record \"imei.txt\" differs from its file"},
        {"a fota group image without its child",
         [](Entries& e) { e["sys.img"][0x100000] ^= 1; },
         "the group image \"sys.img\" does not hold image \"rootfs.ubi\" of partition \"rootfs\" at 0x100000"},
        {"a fota group image with a byte no image fills other than the erased value",
         [](Entries& e) { e["sys.img"][0xff000] = 0; },
         "the group image \"sys.img\" holds 0x00 at 0xff000, in partition \"kernel\", where no image is written: a "
         "group image holds the erased value 0xff of flash \"nand0\" there"},
        {"a fota group image that ends before its last child",
         [](Entries& e) { e["sys.img"].resize(0x100000); },
         "the group image \"sys.img\" (0x100000 bytes) ends before bytes 0x1e0000-0x" + hex(0x1e0000 + ubi) +
             " of flash \"nand0\" in its partition \"sys\", which command 9 (\"flash\" of \"rootfs.ubi\" into "
             "\"rootfs\") wrote"},
        {"a fota start other than the partition's",
         [](Entries& e) {
             std::string& f = e["fota.json"];
             // 2147745792 is 0x80040000, the virtual start in partition.bin; adding one makes
             // fota.json disagree with it.
             f.replace(f.find("2147745792"), 10, "2147745793");
         },
         "fota.json gives partition \"fip\" another start than its virtual start 0x80040000 in partition.bin"},
    });
}

// A group child that is a sparse image: the device holds it expanded, and
// a group image that packs its container is refused.
TEST(PackageProof, FotaGroupWithASparseChildIsItsExpansion) {
    // The full example is copied so that its kernel, an lzma output, can be swapped for an input
    // image holding a sparse container.
    const std::string root = testing::TempDir() + "/proof_sparse_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("rm -rf '" + root + "' && cp -r '" KELVO_TEST_SOURCE_DIR "/examples/full' '" + root + "'")
                              .c_str()),
              0);
    const std::string templ = root + "/config/template/nand-full.json";
    std::ifstream in(templ, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string lzma =
        R"({ "name" : "kernel", "image" : "kernel.lzma", "io" : "out", "format" : "lzma", "lzma" : { "image" : "vmlinux" } })";
    // The template must hold the entry exactly as written, or the replacement below would change
    // nothing.
    ASSERT_NE(text.find(lzma), std::string::npos);
    text.replace(text.find(lzma), lzma.size(), R"({ "name" : "kernel", "image" : "kernel.img", "io" : "in" })");
    std::ofstream(templ, std::ios::binary) << text;
    // One raw block of 4096 'k' bytes, two don't-care blocks and one fill block of a repeated
    // four-byte pattern: 0x4000 bytes once expanded.
    const std::string sparse =
        sparse_test::container({}, {{sparse_test::kRaw, 1, std::string(4096, 'k')},
                                    {sparse_test::kDontCare, 2, ""},
                                    {sparse_test::kFill, 1, "\x01\x02\x03\x04"}});
    std::ofstream(root + "/images/kernel.img", std::ios::binary) << sparse;
    const Built built = build(root, "kv200", "");
    std::string fill;
    for (int i = 0; i < 1024; ++i) fill += "\x01\x02\x03\x04";
    // Expanded, the don't-care blocks become the flash's erased value 0xff (0x2000 bytes) and the
    // fill pattern repeats 1024 times to fill 4096 bytes.
    EXPECT_TRUE(built.entries.at("sys.img").substr(0, 0x4000) ==
                std::string(4096, 'k') + std::string(0x2000, '\xff') + fill);
    expect_refused(built, {
        {"a group image that packs the sparse child's container",
         [sparse](Entries& e) { e["sys.img"].replace(0, sparse.size(), sparse); },
         "the group image \"sys.img\" does not hold image \"kernel.img\" of partition \"kernel\" at 0x0"},
    });
    std::system(("rm -rf '" + root + "'").c_str());
}

// The generator refuses a UBI image in a partition that a device does not
// erase before it flashes it; a package that does so all the same (its
// table and the configuration giving the partition the format "raw") is
// refused by the check.
TEST(PackageProof, UbiImageInAPartitionTheDeviceDoesNotEraseIsRefused) {
    Built built = build("full", "kv200", "");
    // The configuration and the table row's four-byte format field (at byte 32 of the row) are
    // both changed to "raw", so the two agree and only the erase rule can refuse the package.
    built.config.description["partitions"]["partitions"][0]["partitions"][4]["partitions"][1]["format"] = "raw";
    Entries entries = built.entries;
    std::string& t = entries["partition.bin"];
    t.replace(row_at(t, "rootfs") + 32, 4, std::string("raw\0", 4));
    int result = 0;
    const std::string log = prove(built.config, entries, result);
    EXPECT_EQ(result, -1);
    EXPECT_NE(log.find("error: package check: command 9 (\"flash\" of \"rootfs.ubi\" into \"rootfs\") writes a ubi "
                       "image into partition \"rootfs\" of format \"raw\", which a device flashes without erasing it: "
                       "bytes from 0x1e0000 of flash \"nand0\" keep what an earlier programming left; give the "
                       "partition the format \"ubi\" or erase it with an erase command before\n"),
              std::string::npos)
        << log;
}

// The check knows the words of the format's table: a command of each, as the
// template and download.json would carry it after the full example's fuse,
// is replayed as its row says when a release writes the word, and refused
// with a line of its own when a release never does; a word of no row is
// refused as the download side refuses it.
TEST(PackageProof, EveryWordOfTheTableIsReplayedOrRefused) {
    using package_proof::Meaning;
    // Every word the check models must be a table word that releases write, and apart from the
    // reboot it must send an image entry.
    for (const std::string& word : package_proof::words_with_meanings()) {
        const DownloadWord* row = download_word_named(word);
        ASSERT_NE(row, nullptr) << word << " is modelled by the check, but the table has no such word";
        EXPECT_TRUE(row->released) << word << " is modelled by the check, but no release writes it";
        // The check reads the image a table or a fuse command sends.
        if (package_proof::word_meaning(word) != Meaning::Reboot) {
            EXPECT_EQ(row->image, WordImage::Entry) << word;
        }
    }
    const Built built = build("full", "kv200", "");
    const Json::Value& images = built.config.description["images"];
    auto file_of = [&](const std::string& id) {
        for (const Json::Value& image : images)
            if (image["name"].asString() == id) return image["image"].asString();
        ADD_FAILURE() << "no image " << id;
        return std::string();
    };
    // Every word of the table plus one the table lacks.
    std::vector<std::string> words;
    for (const DownloadWord& row : download_words()) words.push_back(row.word);
    words.push_back("nonsense");
    for (const std::string& word : words) {
        SCOPED_TRACE(word);
        const DownloadWord* row = download_word_named(word);
        // `t` is the command as the template gives it and `d` as download.json gives it; both are
        // in group 3.
        Json::Value t(Json::objectValue), d(Json::objectValue);
        t["command"] = d["command"] = word;
        t["group"] = d["group"] = "3";
        // A word that carries a value names the template value "version" and gets its resolved
        // value on the download side.
        if (row && row->value) {
            t["type"] = "value";
            t["name"] = d["name"] = "version";
            d["value"] = built.config.description["values"]["version"];
        }
        if (row && row->image == WordImage::Entry) {
            const Meaning meaning = package_proof::word_meaning(word);
            // The image id follows the word's meaning: the partition table, the fuse image, or
            // otherwise the flash information image.
            const std::string id = meaning == Meaning::Table ? "partition" : meaning == Meaning::Fuse ? "fuse" : "finf";
            t["type"] = "image";
            t["name"] = id;
            d["image"] = file_of(id);
        }
        // A word that writes an output on the host names a dump file instead.
        if (row && row->image == WordImage::Output) d["image"] = "dump.bin";
        // "data" is erased by then and written by no other command.
        if (row && row->partition != WordPartition::None) t["partition"] = d["partition"] = "data";

        ReleaseConfig config = built.config;
        Entries entries = built.entries;
        Json::Value script = parse_json(entries.at("download.json"));
        Json::Value& templ = config.description["commands"];
        ASSERT_EQ(script.size(), templ.size());
        // The new command goes just before the final reboot in both lists, so script and template
        // keep the same length and order.
        const Json::ArrayIndex at = script.size() - 1;  // the reboot
        ASSERT_EQ(script[at]["command"].asString(), "reboot");
        // The same insertion is done on the download script and on the template's command list.
        for (auto [list, command] : {std::make_pair(&script, &d), std::make_pair(&templ, &t)}) {
            Json::Value with(Json::arrayValue);
            for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
                if (i == at) with.append(*command);
                with.append((*list)[i]);
            }
            *list = with;
        }
        entries["download.json"] = json_styled(script);
        int result = 0;
        const std::string log = prove(config, entries, result);
        // A word that releases write must pass; any other is refused with one line that tells a
        // known word apart from an unknown one.
        if (row && row->released) {
            EXPECT_EQ(result, 0) << log;
            continue;
        }
        EXPECT_EQ(result, -1);
        const std::string line = "error: package check: command 12 (\"" + word + "\"): " +
                                 (row ? "a release never writes this command, so no package of one holds it"
                                      : "the download side knows no such command");
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    }
}

// The check reads an image of every format a generator makes, and knows no
// format that none makes.
TEST(PackageProof, ReadsEveryFormatTheGeneratorsMake) {
    // A format read twice is reported, and the formats read must equal the formats made, with none
    // missing and none extra.
    std::set<std::string> made, read;
    for (const std::string& format : image_format_names()) made.insert(format);
    for (const std::string& format : package_proof::Proof::formats_read())
        EXPECT_TRUE(read.insert(format).second) << format << " has two readers";
    EXPECT_EQ(read, made);
}

}  // namespace
