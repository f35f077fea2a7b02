// Package opening and the partition table read back, against real archives.
#include <gtest/gtest.h>

#include <map>

#include "json_expect.h"

#include <ziparchive/zip_archive.h>

#include "base/json_text.h"
#include "flash/package/package.h"
#include "flash/package/partition_json.h"
#include "package_fixture.h"

namespace {

// The result of one package_open, together with everything it printed to either stream.
struct Opened {
    bool ok;
    Json::Value result;
    std::string out;  // standard output during the open
    std::string err;  // standard error during the open
};

// Writes items as pkg.zip in dir and opens it by path; an address and size of 0 select the file.
Opened open_items(const TempDir& dir, const std::vector<ZipItem>& items) {
    std::string path = dir.file("pkg.zip");
    EXPECT_TRUE(write_zip(path, items));
    Opened o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.ok = package_open(path, 0, 0, o.result);
    // Flushes buffered standard output into the capture before the captures are collected, so no
    // line printed by the open is lost.
    fflush(stdout);
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

using test_json::parse;

}  // namespace

TEST(PackageOpen, AnnotatesCommandsAndReportsPartitionRows) {
    TempDir dir;
    Opened o = open_items(dir, sample_items());
    ASSERT_TRUE(o.ok) << o.out << o.err;
    const Json::Value& cmds = o.result["commands"];
    // Nine commands in the sample package.
    ASSERT_EQ(cmds.size(), 9u);
    // Looked-up members show up as null.
    EXPECT_TRUE(cmds[0].isMember("image"));
    EXPECT_TRUE(cmds[0]["image"].isNull());
    EXPECT_FALSE(cmds[0].isMember("imageSize"));
    // The boot image lives below its boot-ROM version; "image" is unchanged.
    EXPECT_EQ(cmds[2]["image"].asString(), "boot.img");
    EXPECT_EQ(cmds[2]["imageSize"].asUInt(), 100u);
    // 2184 is partition.bin's size: an 8-byte header plus 32 rows of 68 bytes.
    EXPECT_EQ(cmds[3]["imageSize"].asUInt(), 2184u);
    EXPECT_TRUE(cmds[3].isMember("version-bootrom"));
    EXPECT_TRUE(cmds[3]["version-bootrom"].isNull());
    // 1023 and 1024 bytes sit on either side of the 1 KB line the extraction messages use.
    EXPECT_EQ(cmds[5]["imageSize"].asUInt(), 1023u);
    EXPECT_EQ(cmds[6]["imageSize"].asUInt(), 1024u);
    EXPECT_FALSE(cmds[7].isMember("imageSize"));  // upload: not checked

    const Json::Value& parts = o.result["partitions"];
    auto rows = sample_rows();
    ASSERT_EQ(parts.size(), rows.size());
    for (Json::ArrayIndex i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i]["name"].asString(), rows[i].name);
        EXPECT_EQ(parts[i]["type"].asString(), rows[i].type);
        EXPECT_EQ(parts[i]["start"].asUInt(), rows[i].start);
        EXPECT_EQ(parts[i]["size"].asUInt(), rows[i].size);
        EXPECT_EQ(parts[i]["vstart"].asUInt(), rows[i].vstart);
        EXPECT_EQ(parts[i]["vsize"].asUInt(), rows[i].vsize);
        EXPECT_EQ(parts[i]["depth"].asUInt(), rows[i].depth);
    }
    // Each member is announced on standard error with its size while it is read.
    EXPECT_NE(o.err.find("extracting download.json ("), std::string::npos);
    EXPECT_NE(o.err.find("extracting partition.bin (2 KB)...\n"), std::string::npos);
    // The open leaves the archive closed; the command list stays.
    EXPECT_EQ(package_archive(), nullptr);
    // The command list outlives the archive; package_commands() still holds all nine.
    EXPECT_EQ(package_commands().size(), 9u);
}

TEST(PackageOpen, RefusesBrokenPackagesWithTheirLine) {
    std::string plain = "release package '%P' has no partition.bin\n";
    struct Case {
        const char* what;
        std::vector<ZipItem> items;
        // Lines without %P are matched as they stand; some are only prefixes, since the rest
        // depends on the system or the parser.
        std::string line;  // %P stands for the package path
    } cases[] = {
        {"no download.json", with_item(sample_items(), "download.json", "", true),
         "release package '%P' has no download.json\n"},
        {"no partition.bin", items_without_table(), plain},
        {"versioned image missing", with_item(sample_items(), "2.1/boot.img", "", true),
         "archive does not contain '2.1/boot.img'\n"},
        {"flash image missing", with_item(sample_items(), "ap.img", "", true),
         "archive does not contain 'ap.img'\n"},
        {"download.json not JSON", with_item(sample_items(), "download.json", "[{"),
         "Failed to parse download.json configuration: "},
        {"table count 33", with_item(sample_items(), "partition.bin", make_aptb(sample_rows(), 33)),
         "Failed to parse partition.bin\n"},
        {"table cut short", with_item(sample_items(), "partition.bin", make_aptb(sample_rows(), 4, 8 + 68 * 3)),
         "Failed to parse partition.bin\n"},
        {"bad magic", with_item(sample_items(), "partition.bin", std::string(2184, 'z')),
         "Failed to parse partition.bin\n"},
        {"list is an object", with_item(sample_items(), "download.json", R"({"command": "boot"})"),
         "download.json is not a list of commands\n"},
        {"command not an object", with_item(sample_items(), "download.json", "[1]"),
         "download.json: command 0 is not an object\n"},
        {"image is an array", with_item(sample_items(), "download.json", R"([{"command": "boot", "image": []}])"),
         "download.json: command 0 has an invalid \"image\"\n"},
        {"progress value text",
         with_item(sample_items(), "download.json", R"([{"command": "progress", "value": "abc"}])"),
         "download.json: command 0 has an invalid progress \"value\"\n"},
        {"progress value negative",
         with_item(sample_items(), "download.json", R"([{"command": "progress", "value": -5}])"),
         "download.json: command 0 has an invalid progress \"value\"\n"},
        {"progress value past 64 bits",
         with_item(sample_items(), "download.json", R"([{"command": "progress", "value": 1e30}])"),
         "download.json: command 0 has an invalid progress \"value\"\n"},
        {"weight text", with_item(sample_items(), "download.json", R"([{"command": "erase", "weight": "x"}])"),
         "download.json: command 0 has an invalid \"weight\"\n"},
        {"upload dump beside upload/",
         with_item(sample_items(), "download.json",
                   R"([{"command": "upload", "partition": "internal", "image": "../escaped.bin"}])"),
         "download.json: upload command 0 has \"image\" '../escaped.bin', which cannot name a file in upload/\n"},
        {"upload dump absolute",
         with_item(sample_items(), "download.json", R"([{"command": "upload", "partition": "all", "image": "/tmp/x"}])"),
         "download.json: upload command 0 has \"image\" '/tmp/x'"},
        {"upload dump unnamed", with_item(sample_items(), "download.json", R"([{"command": "upload", "partition": "all"}])"),
         "download.json: upload command 0 has \"image\" ''"},
        {"upload dump with a backslash",
         with_item(sample_items(), "download.json", R"([{"command": "upload", "partition": "all", "image": "a\\b"}])"),
         "download.json: upload command 0 has \"image\" 'a\\b'"},
        {"upload of a flash named ../stg",
         with_item(sample_items(), "download.json", R"([{"command": "upload", "partition": "../stg", "image": "s.bin"}])"),
         "download.json: upload command 0 has \"partition\" '../stg'"},
        {"upload of a flash named ..",
         with_item(sample_items(), "download.json", R"([{"command": "upload", "partition": "..", "image": "s.bin"}])"),
         "download.json: upload command 0 has \"partition\" '..'"},
    };
    // A fresh TempDir per case, so each package is written into its own empty directory.
    for (const auto& c : cases) {
        TempDir dir;
        Opened o = open_items(dir, c.items);
        std::string line = c.line;
        size_t p = line.find("%P");
        // The path is substituted only where the line has %P; the other lines stay as written.
        if (p != std::string::npos) line.replace(p, 2, dir.file("pkg.zip"));
        EXPECT_FALSE(o.ok) << c.what;
        // Standard output and standard error are searched together, because some refusals come
        // from the zip reader on one stream and others on the other.
        EXPECT_NE((o.out + o.err).find(line), std::string::npos) << c.what << ": " << o.out << o.err;
        // A failed open reports no commands and leaves no archive open.
        EXPECT_FALSE(o.result.isMember("commands")) << c.what;
        EXPECT_EQ(package_archive(), nullptr) << c.what;
    }
}

TEST(PackageOpen, UnreadableFileAndMemoryThatIsNoZip) {
    Json::Value result;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(package_open("/nonexistent/pkg.zip", 0, 0, result));
    std::string out = testing::internal::GetCapturedStdout();
    // A missing file is reported on standard output with the system's error text.
    EXPECT_EQ(out, "Unable to open '/nonexistent/pkg.zip': No such file or directory\n");

    static const char junk[] = "this is not a zip archive at all, just bytes";
    testing::internal::CaptureStdout();
    // An empty path selects memory: the junk bytes, sizeof junk long, including the terminating
    // NUL.
    EXPECT_FALSE(package_open("", reinterpret_cast<uintptr_t>(junk), sizeof junk, result));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("failed to open zip file '': address(", 0), 0u) << out;
    // The line names both the address and the size the caller gave.
    EXPECT_NE(out.find(", size(" + std::to_string(sizeof junk) + "), "), std::string::npos) << out;

    // A null address with a size never reads through the pointer.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(package_open("", 0, 4096, result));
    out = testing::internal::GetCapturedStdout();
    // The null address is printed as "(nil)" and the size as given.
    EXPECT_EQ(out.rfind("failed to open zip file '': address((nil)), size(4096), ", 0), 0u) << out;
}

TEST(PackageOpen, FromHostMemory) {
    TempDir dir;
    ASSERT_TRUE(write_zip(dir.file("pkg.zip"), sample_items()));
    std::string bytes = read_file(dir.file("pkg.zip"));
    Json::Value result;
    // The size is cast to uint32_t, which is the width the memory form of package_open takes.
    ASSERT_TRUE(package_open("", reinterpret_cast<uintptr_t>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                             result));
    EXPECT_EQ(result["commands"].size(), 9u);
    EXPECT_EQ(result["partitions"].size(), 4u);
}

TEST(PartitionTable, RowCountsAndFields) {
    std::string text;
    // Header only, no rows.
    std::string empty = make_aptb({}, 0, 8);
    // Eight bytes of header and no rows give an empty JSON array with return code 0.
    ASSERT_EQ(partition_table_to_json(reinterpret_cast<const uint8_t*>(empty.data()), empty.size(), text), 0);
    EXPECT_EQ(parse(text), Json::Value(Json::arrayValue));
    // 32 rows fit, 33 do not even in a long buffer.
    std::vector<AptbRow> rows(32, AptbRow{"p", "raw", 1, 2, 3, 4, 5});
    std::string full = make_aptb(rows);
    ASSERT_EQ(partition_table_to_json(reinterpret_cast<const uint8_t*>(full.data()), full.size(), text), 0);
    EXPECT_EQ(parse(text).size(), 32u);
    // Even a buffer long enough for 33 rows fails, so the limit lies in the count, not in the
    // length.
    std::string over = make_aptb(rows, 33, 8 + 68 * 33);
    EXPECT_EQ(partition_table_to_json(reinterpret_cast<const uint8_t*>(over.data()), over.size(), text), -1);
    // Short buffer holding exactly the counted rows is fine; one byte less is not.
    std::string two = make_aptb(sample_rows(), 2, 8 + 68 * 2);
    // A two-row table needs exactly 8 + 68 * 2 = 144 bytes. 143 bytes fail, as do 4 bytes, which
    // are shorter than the header itself.
    EXPECT_EQ(partition_table_to_json(reinterpret_cast<const uint8_t*>(two.data()), two.size(), text), 0);
    EXPECT_EQ(partition_table_to_json(reinterpret_cast<const uint8_t*>(two.data()), two.size() - 1, text), -1);
    EXPECT_EQ(partition_table_to_json(reinterpret_cast<const uint8_t*>(two.data()), 4, text), -1);
    // A 32-byte name without NUL stops at its field; a 16-byte type too.
    std::string tight = make_aptb({{std::string(32, 'n'), std::string(16, 't'), 7, 8, 9, 10, 11}});
    ASSERT_EQ(partition_table_to_json(reinterpret_cast<const uint8_t*>(tight.data()), tight.size(), text), 0);
    Json::Value v = parse(text);
    EXPECT_EQ(v[0]["name"].asString(), std::string(32, 'n'));
    EXPECT_EQ(v[0]["type"].asString(), std::string(16, 't'));
    EXPECT_EQ(v[0]["start"].asUInt(), 7u);
    EXPECT_EQ(v[0]["depth"].asUInt(), 11u);
    // Names that are not UTF-8 still give JSON the host can read.
    std::string odd = make_aptb({{"\xff\xfe", "raw", 0, 0, 0, 0, 0}});
    ASSERT_EQ(partition_table_to_json(reinterpret_cast<const uint8_t*>(odd.data()), odd.size(), text), 0);
    // Each of the two invalid bytes becomes the UTF-8 replacement character, three bytes each.
    EXPECT_EQ(parse(text)[0]["name"].asString(), "\xef\xbf\xbd\xef\xbf\xbd");
}

// The sizes straddle the unit steps. Under 1024 bytes they are printed in Bytes. The division
// truncates: 3 * 1048576 - 1 bytes print as 2 MB, not 3.
TEST(PackageReadEntry, AnnouncesSizeByUnit) {
    TempDir dir;
    ASSERT_TRUE(write_zip(dir.file("e.zip"), {{"a", std::string(1023, 'a')},
                                              {"b", std::string(1024, 'b')},
                                              {"c", std::string(1048576, 'c')},
                                              {"d", std::string(3 * 1048576 - 1, 'd')},
                                              {"z", ""}}));
    ZipArchiveHandle handle = nullptr;
    ASSERT_EQ(OpenArchive(dir.file("e.zip").c_str(), &handle), 0);
    struct Case {
        const char* name;
        uint64_t size;
        const char* line;
    } cases[] = {{"a", 1023, "extracting a (1023 Bytes)...\n"},
                 {"b", 1024, "extracting b (1 KB)...\n"},
                 {"c", 1048576, "extracting c (1 MB)...\n"},
                 {"d", 3 * 1048576 - 1, "extracting d (2 MB)...\n"},
                 {"z", 0, "extracting z (0 Bytes)...\n"}};
    for (const auto& c : cases) {
        // Preset to 99 so the check below proves package_read_entry overwrites size, also for the
        // empty member.
        uint64_t size = 99;
        testing::internal::CaptureStderr();
        auto buf = package_read_entry(handle, c.name, size);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        ASSERT_TRUE(buf) << c.name;
        EXPECT_EQ(size, c.size);
        // The last byte is checked only for non-empty members; the empty member still yields a
        // non-null buffer.
        if (c.size) {
            EXPECT_EQ(buf[c.size - 1], c.name[0]);
        }
    }
    uint64_t size = 0;
    testing::internal::CaptureStderr();
    // A missing member returns null and prints the same line the opens above expect.
    EXPECT_FALSE(package_read_entry(handle, "missing", size));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "archive does not contain 'missing'\n");
    CloseArchive(handle);
}

TEST(PackageOpen, ArchiveFromAnotherWriter) {
    const char* src = getenv("KELVO_SOURCE_DIR");
    // KELVO_SOURCE_DIR, when set, overrides the compiled-in source directory used to find the
    // script.
    std::string script = std::string(src ? src : KELVO_TEST_SOURCE_DIR) + "/tests/common/make_zip.py";
    TempDir dir;
    std::string path = dir.file("py.zip");
    std::string cmd = "python3 '" + script + "' '" + path + "'";
    // The test is skipped, not failed, when python3 cannot run the script.
    if (system(cmd.c_str()) != 0) GTEST_SKIP() << "python3 cannot write the archive";
    Json::Value result;
    ASSERT_TRUE(package_open(path, 0, 0, result));
    EXPECT_EQ(result["commands"][0]["imageSize"].asUInt(), 3000u);
    EXPECT_EQ(result["commands"][1]["imageSize"].asUInt(), 5000u);
    ASSERT_EQ(result["partitions"].size(), 1u);
    EXPECT_EQ(result["partitions"][0]["name"].asString(), "sys");
    EXPECT_EQ(result["partitions"][0]["depth"].asUInt(), 5u);
    // The open leaves package_archive() null. This call with an empty group list makes it usable
    // again before ap.img is read.
    ASSERT_TRUE(commands_apply_groups(Json::Value(Json::arrayValue), false));
    uint64_t size = 0;
    auto bytes = package_read_entry(package_archive(), "ap.img", size);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), size), std::string(5000, 'A'));
    package_release_images();
}

namespace {

// The zip64 extra field of the local header at `local`: the offset of its
// body, or npos.
size_t zip64_field(const std::string& zip, size_t local) {
    // A local header is 30 fixed bytes, with the name length at offset 26 and the extra-field
    // length at 28. The loop walks the extra fields, each a 2-byte id and 2-byte length followed
    // by its body, looking for id 1, the zip64 field.
    size_t at = local + 30 + zip_le(zip, local + 26, 2), end = at + zip_le(zip, local + 28, 2);
    // at + 4 <= end stops before a field header that would run past the extra area.
    for (; at + 4 <= end; at += 4 + zip_le(zip, at + 2, 2))
        if (zip_le(zip, at, 2) == 1) return at + 4;
    return std::string::npos;
}

// The data descriptor after the data of the member whose local header is at
// `local` and which takes `packed` bytes in the archive.
size_t data_descriptor(const std::string& zip, size_t local, size_t packed) {
    // Header, name and extra field, followed by the member's packed data; the descriptor comes
    // right after.
    return local + 30 + zip_le(zip, local + 26, 2) + zip_le(zip, local + 28, 2) + packed;
}

// Adds delta to the little-endian 32-bit value at offset at, in place.
void add_le(std::string& zip, size_t at, int delta) { put_le32(zip, at, zip_le(zip, at, 4) + delta); }

}  // namespace

// Members whose local header carries zip64 sizes, as other zip writers make
// them: in the header's zip64 extra field, or in a data descriptor with
// 8-byte sizes. They open, start and read back like any other member, stored
// and deflated, from a file and from the host's memory, and the zip library
// is never left to refuse them (it would say so on standard error).
TEST(PackageOpen, Zip64LocalHeadersReadAsTheFormatAllows) {
    auto items = sample_items();
    // ap.img is stored and the rest deflated, so both methods are covered.
    items[4].stored = true;  // ap.img
    for (const char* mode : {"header", "stream"}) {
        TempDir dir;
        std::string path = dir.file("pkg.zip");
        if (!write_zip64_local(path, items, mode)) GTEST_SKIP() << "python3 cannot write the archive";
        const std::string zip = read_file(path);
        // The archive is what the test is about.
        for (const auto& item : items) {
            size_t local = zip_local_header(zip, item.name);
            ASSERT_NE(local, std::string::npos) << item.name;
            ASSERT_NE(zip64_field(zip, local), std::string::npos) << mode << " " << item.name;
            if (std::string(mode) == "header") {
                // In header mode, the 32-bit uncompressed size at offset 22 holds 0xFFFFFFFF, so a
                // reader must take the sizes from the zip64 field.
                ASSERT_EQ(zip_le(zip, local + 22, 4), 0xFFFFFFFFu) << item.name;
            } else {
                // In stream mode, general-purpose flag bit 3 (value 8) is set: the sizes follow
                // the data in a descriptor.
                ASSERT_TRUE(zip_le(zip, local + 6, 2) & 8) << item.name;
            }
            // The compression method at offset 8 is 0 for stored and 8 for deflate.
            EXPECT_EQ(zip_le(zip, local + 8, 2), item.stored ? 0u : 8u) << item.name;
        }
        for (bool memory : {false, true}) {
            SCOPED_TRACE(std::string(mode) + (memory ? " in memory" : " in a file"));
            Json::Value result;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            bool opened = memory ? package_open("", reinterpret_cast<uintptr_t>(zip.data()),
                                                static_cast<uint32_t>(zip.size()), result)
                                 : package_open(path, 0, 0, result);
            bool started = opened && commands_apply_groups(Json::Value(Json::arrayValue), false);
            std::vector<std::string> read;
            for (const auto& item : items) {
                uint64_t size = 0;
                auto bytes = started ? package_read_entry(package_archive(), item.name, size) : nullptr;
                read.push_back(bytes ? std::string(reinterpret_cast<const char*>(bytes.get()), size) : "<none>");
            }
            // Released before the captures end, so any line from the release is captured too.
            package_release_images();
            std::string out = testing::internal::GetCapturedStdout();
            std::string err = testing::internal::GetCapturedStderr();
            // Asserted only after both captures end, so a failure shows everything printed while
            // the captures ran.
            ASSERT_TRUE(started) << out << err;
            EXPECT_EQ(result["commands"][2]["imageSize"].asUInt(), 100u);
            EXPECT_EQ(result["commands"][6]["imageSize"].asUInt(), 1024u);
            EXPECT_EQ(result["partitions"].size(), 4u);
            for (size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(read[i] == items[i].bytes) << items[i].name;
            // The zip library's own complaints start with "Zip:", so none may appear.
            EXPECT_EQ(err.find("Zip:"), std::string::npos) << err;
        }
    }
}

// A member that is there but damaged, or compressed in a way no device's
// load could read, fails the open with a line that says what is wrong with
// it, never that the archive does not contain it.
TEST(PackageOpen, ADamagedMemberSaysWhatIsWrongWithIt) {
    const std::string member = "archive member 'ap.img' cannot be read: ";
    struct Case {
        const char* what;
        void (*damage)(std::string& zip, size_t local, size_t central);
        std::string line;
    } cases[] = {
        {"local signature", [](std::string& z, size_t l, size_t) { z[l] = 'X'; },
         member + "bad local header: no signature at offset "},
        {"local checksum", [](std::string& z, size_t l, size_t) { add_le(z, l + 14, 1); },
         member + "bad local header: CRC "},
        {"local compressed size", [](std::string& z, size_t l, size_t) { add_le(z, l + 18, 1); },
         member + "bad local header: sizes "},
        {"local name", [](std::string& z, size_t l, size_t) { z[l + 30] ^= 0x20; },
         member + "bad local header: its name differs from the central directory's\n"},
        {"compression method 12 (bzip2)",
         [](std::string& z, size_t l, size_t c) {
             // The method is changed in both headers so they still agree with each other, and the
             // only fault left is the unsupported method.
             z[l + 8] = z[c + 10] = 12;
             z[l + 9] = z[c + 11] = 0;
         },
         member + "unsupported compression method 12\n"},
    };
    TempDir dir;
    ASSERT_TRUE(write_zip(dir.file("good.zip"), sample_items()));
    const std::string good = read_file(dir.file("good.zip"));
    // The offsets come from the intact archive and apply to each damaged copy, since no damage
    // moves anything.
    const size_t local = zip_local_header(good, "ap.img"), central = zip_central_header(good, "ap.img");
    ASSERT_NE(central, std::string::npos);
    for (const auto& c : cases) {
        std::string zip = good;
        c.damage(zip, local, central);
        std::string path = dir.file("pkg.zip");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << zip;
        Json::Value result;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool opened = package_open(path, 0, 0, result);
        // Released even after a failed open, so no state reaches the next case.
        package_release_images();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(opened) << c.what;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out << err;
        // A damaged member must be reported as damaged, not as missing from the archive.
        EXPECT_EQ(out.find("does not contain"), std::string::npos) << c.what << ": " << out;
    }
}

// A zip64 size or checksum of a local header or data descriptor that
// disagrees with the central directory is refused, as a plain header that
// disagrees is: at the open when the header holds it (a bad local header, not
// a missing member), at the extraction when the descriptor after the data
// does.
TEST(PackageOpen, Zip64LocalSizesMustAgreeWithTheCentralDirectory) {
    auto items = sample_items();
    items[4].stored = true;  // ap.img
    struct Case {
        const char* what;
        const char* mode;
        void (*damage)(std::string& zip, size_t local, size_t packed);
        const char* line;  // on standard output at the open, or standard error at the extraction
    } cases[] = {
        {"uncompressed size in the zip64 field", "header",
         [](std::string& z, size_t l, size_t) { add_le(z, zip64_field(z, l), 1); },
         "archive member 'ap.img' cannot be read: bad local header: "},
        {"compressed size in the zip64 field", "header",
         [](std::string& z, size_t l, size_t) { add_le(z, zip64_field(z, l) + 8, -1); },
         "archive member 'ap.img' cannot be read: bad local header: "},
        {"zip64 field that is not one", "header",
         [](std::string& z, size_t l, size_t) { put_le32(z, zip64_field(z, l) - 4, 0x00109999); },
         "archive member 'ap.img' cannot be read: bad local header: "},
        {"checksum in the header", "header", [](std::string& z, size_t l, size_t) { add_le(z, l + 14, 1); },
         "archive member 'ap.img' cannot be read: bad local header: "},
        {"uncompressed size in the descriptor", "stream",
         [](std::string& z, size_t l, size_t p) { add_le(z, data_descriptor(z, l, p) + 16, 1); },
         "failed to extract 'ap.img'"},
        {"checksum in the descriptor", "stream",
         [](std::string& z, size_t l, size_t p) { add_le(z, data_descriptor(z, l, p) + 4, 1); },
         "failed to extract 'ap.img'"},
    };
    TempDir dir;
    std::map<std::string, std::string> written;  // by mode
    for (const char* mode : {"header", "stream"}) {
        // Both archives are written once and copied per case; with no python3 the whole test is
        // skipped.
        if (!write_zip64_local(dir.file(mode), items, mode)) GTEST_SKIP() << "python3 cannot write the archive";
        written[mode] = read_file(dir.file(mode));
    }
    for (const auto& c : cases) {
        std::string path = dir.file("pkg.zip");
        std::string zip = written[c.mode];
        size_t local = zip_local_header(zip, "ap.img");
        ASSERT_NE(local, std::string::npos);
        // The stream cases need ap.img's packed size to find its descriptor; ap.img is stored, so
        // that is its length, passed as 1024.
        c.damage(zip, local, 1024);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << zip;
        Json::Value result;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The start is part of opened, because an extraction needs the archive that the start
        // makes available.
        bool opened = package_open(path, 0, 0, result) && commands_apply_groups(Json::Value(Json::arrayValue), false);
        uint64_t size = 0;
        bool read = opened && package_read_entry(package_archive(), "ap.img", size) != nullptr;
        package_release_images();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(read) << c.what;
        // Header faults show at the open on standard output; descriptor faults show only at the
        // extraction on standard error. Searching both covers either.
        EXPECT_NE((out + err).find(c.line), std::string::npos) << c.what << ": " << out << err;
    }
}
