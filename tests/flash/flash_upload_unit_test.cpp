// Uploads of flash contents in stages and the split into partition files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "flash/script/flash_upload.h"
#include "flash/script/upload_places.h"
#include "script_fixture.h"

namespace {

// Block-wise test content: the byte value changes with each 4096-byte block and with `seed`, so
// flashes made with different seeds differ. Example: i=4097 with seed 1 gives (1+1)*31 + 4097%7 =
// 62 + 2 = 64.
std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i / 4096 + seed) * 31 + i % 7);
    return s;
}

// Sets the three device variables the partition query reads for `name`. The start and size are
// stored as given, with or without a "0x" prefix and with any spaces.
void geometry(FakeDevice& d, const std::string& name, const std::string& type, const std::string& start,
              const std::string& size) {
    d.vars["partition-type:" + name] = type;
    d.vars["partition-start:" + name] = start;
    d.vars["partition-size:" + name] = size;
}

TEST(PartitionQuery, ReadsHexWithOrWithoutPrefix) {
    // Spaces are trimmed and "0x" is added unless a lowercase "0x" is already there. So "0X10"
    // becomes "0x0X10", which the query below then fails to parse.
    EXPECT_EQ(fastboot_normalize_hex("  400000 "), "0x400000");
    EXPECT_EQ(fastboot_normalize_hex("0x10"), "0x10");
    EXPECT_EQ(fastboot_normalize_hex("0X10"), "0x0X10");

    // A row whose rc is 0 gives the parsed values. Any other row gives a piece of the error text.
    // Unprefixed numbers are hex, so "10" gives 16, and errors quote the normalized text ('0xzz',
    // '0x').
    struct Case {
        const char* start;
        const char* size;
        int rc;
        int64_t startValue, sizeValue;
        const char* err;
    } cases[] = {
        {"0", "400000", 0, 0, 0x400000, ""},
        {"0x100", " 0x20 ", 0, 0x100, 0x20, ""},
        {"10", "10", 0, 16, 16, ""},
        {"zz", "10", -1, 0, 0, "Couldn't parse partition(p) start '0xzz'.\n"},
        {"0", "0X10", -1, 0, 0, "Couldn't parse partition(p) size '0x0X10'.\n"},
        {"0", "", -1, 0, 0, "Couldn't parse partition(p) size '0x'.\n"},
    };
    for (const auto& c : cases) {
        FakeDevice d;
        geometry(d, "p", "raw", c.start, c.size);
        std::string type;
        int64_t start = -1, size = -1;
        int rc = 0;
        // The query runs through run_on_thread, whose Captured result holds the standard error
        // text checked below.
        Captured io = run_on_thread([&] { rc = fastboot_query_partition(d, "p", type, start, size); });
        EXPECT_EQ(rc, c.rc) << c.start << " " << c.size;
        if (c.rc == 0) {
            EXPECT_EQ(type, "raw");
            EXPECT_EQ(start, c.startValue);
            EXPECT_EQ(size, c.sizeValue);
        } else {
            EXPECT_NE(io.err.find(c.err), std::string::npos) << io.err;
        }
    }
    // With no partition variables at all, the query fails at the type before it looks at start or
    // size.
    FakeDevice d;
    std::string type;
    int64_t start, size;
    Captured io = run_on_thread([&] { EXPECT_EQ(fastboot_query_partition(d, "p", type, start, size), -1); });
    EXPECT_NE(io.err.find("Can't determine partition type.\n"), std::string::npos);
}

TEST(FlashUpload, DumpsAFlashInStages) {
    PackageSession s;
    FakeDevice d;
    // A size of 0x1400000 (20 MiB) is read in stages of at most 0x800000: full stages at 0 and
    // 0x800000, then 0x400000 at 0x1000000.
    geometry(d, "nand", "flash", "0", "0x1400000");
    d.flashes["nand"] = pattern(0x1400000, 1);
    int rc = -2;
    Captured io = run_on_thread([&] { rc = upload_partition(d, "nand", "upload/nand.bin"); });
    ASSERT_EQ(rc, 0) << io.err;
    std::vector<std::string> stages;
    // Only the stage requests are kept, in the order they were sent; the "useflash" commands are
    // counted separately below.
    for (const auto& c : d.sent)
        if (c.compare(0, 8, "ulstage:") == 0) stages.push_back(c);
    EXPECT_EQ(stages, (std::vector<std::string>{"ulstage:00000000:00800000", "ulstage:00800000:00800000",
                                                "ulstage:01000000:00400000"}));
    // One "useflash:nand" is sent before each of the three stages.
    EXPECT_EQ(count_of(d.transcript(), "useflash:nand\n"), 3u);
    EXPECT_EQ(read_file("upload/nand.bin"), d.flashes["nand"]);
    // Stage files are named by decimal offset (8388608 = 0x800000, 16777216 = 0x1000000). Each
    // must be announced and then removed once joined into nand.bin.
    for (const char* stage : {"upload/nand.flash.0", "upload/nand.flash.8388608", "upload/nand.flash.16777216"}) {
        EXPECT_NE(io.err.find(std::string("Uploading '") + stage + "'"), std::string::npos) << stage;
        EXPECT_NE(access(stage, F_OK), 0) << stage << " was not removed";
    }
    EXPECT_NE(io.err.find("prepare \"nand\" flash for uploading\n"), std::string::npos);
    EXPECT_NE(io.err.find("upload stage for flash \"nand\", start=0x01000000, size=0x00400000\n"),
              std::string::npos);
}

// Four devices upload a flash of the same name at once, each with its own seed. Each output must
// equal its own device's bytes, so no device's stage data may end up in another's file.
TEST(FlashUpload, DevicesUploadingTheSameFlashKeepTheirOwnBytes) {
    PackageSession s;
    std::vector<FakeDevice> devices(4);
    for (size_t i = 0; i < devices.size(); ++i) {
        geometry(devices[i], "nand", "flash", "0", "0x1800000");
        devices[i].flashes["nand"] = pattern(0x1800000, 10 + unsigned(i));
    }
    std::vector<int> rc(devices.size(), -2);
    run_on_thread([&] {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < devices.size(); ++i)
            threads.emplace_back([&, i] {
                rc[i] = upload_partition(devices[i], "nand", "upload/nand" + std::to_string(i) + ".bin");
            });
        for (auto& t : threads) t.join();
    });
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(rc[i], 0) << i;
        EXPECT_TRUE(read_file("upload/nand" + std::to_string(i) + ".bin") == devices[i].flashes["nand"]) << i;
    }
}

TEST(FlashUpload, RefusesSubPartitions) {
    PackageSession s;
    FakeDevice d;
    // "ubi" is neither a flash nor a group, so the upload is refused and no output file is
    // created.
    geometry(d, "data", "ubi", "0", "0x1000");
    int rc = 0;
    Captured io = run_on_thread([&] { rc = upload_partition(d, "data", "upload/data.bin"); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(io.err.find("not support upload sub-partition\n"), std::string::npos);
    EXPECT_NE(access("upload/data.bin", F_OK), 0);
}

// A group of two flashes; the device's table lies at the start of "external".
struct Group {
    // The six rows are in order: the group, then each flash followed by its partitions. The last
    // number is 0 for the group, 1 for flashes and 2 for partitions. For partitions, the third and
    // fourth numbers are the offset and size within the flash, and the sixth is the image length
    // the split writes to a .img file.
    FakeDevice d;
    Group() {
        std::vector<AptbRow> rows = {
            {"all", "group", 0, 0x300000, 0, 0x300000, 0},
            {"external", "flash", 0, 0x200000, 0, 0x200000, 1},
            {"ptable", "raw", 0, 0x1000, 0, 0x1000, 2},
            {"modem", "raw", 0x100000, 0x100000, 0, 0x20000, 2},
            {"internal", "flash", 0, 0x100000, 0, 0x100000, 1},
            {"data", "ubi", 0x80000, 0x80000, 0, 0x80000, 2},
        };
        std::string external = pattern(0x200000, 1);
        // The table is written over the head of external's bytes, where the "ptable" row (offset 0
        // in "external") places it.
        external.replace(0, 2184, make_aptb(rows));
        d.flashes["external"] = external;
        d.flashes["internal"] = pattern(0x100000, 9);
        // Sizes are hex without a prefix: the group's 0x300000 is external's 0x200000 plus
        // internal's 0x100000. The failure tests break this sum.
        geometry(d, "all", "group", "0", "300000");
        geometry(d, "external", "flash", "0", "200000");
        geometry(d, "internal", "flash", "0", "100000");
        geometry(d, "ptable", "raw", "0", "1000");
    }
};

TEST(FlashUpload, SplitsTheGroupIntoPartitionFiles) {
    PackageSession s;
    Group g;
    int rc = -2;
    Captured io = run_on_thread([&] { rc = upload_partition(g.d, "all", "upload/all.bin"); });
    ASSERT_EQ(rc, 0) << io.err;
    const std::string& ext = g.d.flashes["external"];
    const std::string& in = g.d.flashes["internal"];
    // The group dump is the two flashes back to back, external first.
    EXPECT_EQ(read_file("upload/all.bin"), ext + in);
    EXPECT_EQ(read_file("upload/external.flash"), ext);
    // ptable's image length equals its size and it gets no .img file. modem's image is 0x20000 of
    // its 0x100000 and gets modem.img as well as modem.raw.
    EXPECT_EQ(read_file("upload/ptable.raw"), ext.substr(0, 0x1000));
    EXPECT_EQ(read_file("upload/modem.raw"), ext.substr(0x100000, 0x100000));
    EXPECT_EQ(read_file("upload/modem.img"), ext.substr(0x100000, 0x20000));
    EXPECT_EQ(read_file("upload/internal.flash"), in);
    EXPECT_EQ(read_file("upload/data.ubi"), in.substr(0x80000));  // cut at the second flash's base
    EXPECT_NE(access("upload/ptable.img", F_OK), 0);
    // The group row itself yields no partition file.
    EXPECT_NE(access("upload/all.group", F_OK), 0);
    EXPECT_NE(io.err.find("extracting partition 'modem' to 'upload/modem.raw'\n"), std::string::npos);
    EXPECT_NE(io.err.find("extracting image in 'modem' to 'upload/modem.img'\n"), std::string::npos);
}

TEST(FlashUpload, GroupFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> tweak;
        const char* err;
    } cases[] = {
        {"flash larger than the group", [](FakeDevice& d) { d.vars["partition-size:external"] = "400000"; },
         "error flash size in partition table\n"},
        {"flash of no size", [](FakeDevice& d) { d.vars["partition-size:external"] = "0"; },
         "error flash size in partition table\n"},
        {"no table", [](FakeDevice& d) { d.flashes["external"].replace(0, 4, "xxxx"); }, "Not a ptable file\n"},
        {"table past the dump", [](FakeDevice& d) { d.vars["partition-start:ptable"] = "300000"; },
         "Not a ptable file\n"},
        {"stage refused", [](FakeDevice& d) { d.refused.insert("ulstage:00000000:00200000"); },
         "FAILED (remote: refused)"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh session and group, so files from an earlier case cannot satisfy
        // the checks.
        PackageSession s;
        Group g;
        c.tweak(g.d);
        int rc = 0;
        Captured io = run_on_thread([&] { rc = upload_partition(g.d, "all", "upload/all.bin"); });
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_NE(io.err.find(c.err), std::string::npos) << c.name << "\n" << io.err;
        EXPECT_NE(access("upload/modem.raw", F_OK), 0) << c.name;
    }
}

// The names in upload/, the device's place, sorted.
std::vector<std::string> upload_names() {
    // Entries starting with '.' are skipped, which drops "." and "..". A missing directory gives
    // an empty list, and sorting lets a whole list be compared with EXPECT_EQ.
    std::vector<std::string> names;
    if (DIR* d = opendir("upload")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Board A's upload succeeded; board B's fails half way under the same names.
// None of A's files is left under a name that B's upload makes (they would be
// taken for B's), and no partial file either: a dump takes its name only once
// whole. A stage that brings no data does not read an older stage file.
TEST(FlashUpload, AFailedUploadLeavesNoOlderDumpUnderItsNames) {
    // A board whose flashes carry `mark` past the device's table.
    auto board = [](const std::string& partition, char mark) {
        FakeDevice d;
        // "all" gives the two-flash group; any other name gives a single 20 MiB flash, which is
        // read in three stages.
        if (partition == "all") {
            d = Group().d;
        } else {
            geometry(d, "nand", "flash", "0", "0x1400000");  // three stages
            d.flashes["nand"] = pattern(0x1400000, 1);
        }
        // Marks every 0x1000th byte from 0x2000 on, past the table, so board A's dumps differ from
        // board B's while both keep a valid table.
        for (auto& f : d.flashes)
            for (size_t i = 0x2000; i < f.second.size(); i += 0x1000) f.second[i] = mark;
        return d;
    };
    struct Case {
        const char* name;
        const char* partition;
        std::function<void(FakeDevice&)> breakB;
        // B's failure may leave only these names in upload/. Only the last case leaves a whole
        // all.bin, since its dump completes before the table check fails.
        std::vector<std::string> ofB;  // what B's upload made before it failed
    } cases[] = {
        {"flash, its second stage refused", "nand",
         [](FakeDevice& d) { d.refused.insert("ulstage:00800000:00800000"); }, {}},
        {"flash, a stage without data over an older stage file", "nand",
         [](FakeDevice& d) {
             // Size 0x1000 means one stage, and the cleared flash means the device sends no bytes
             // for it.
             d.vars["partition-size:nand"] = "1000";  // one stage
             d.flashes["nand"].clear();
             // A stale stage file with A-like contents sits where B's only stage would go. B must
             // not read it as its own stage.
             std::ofstream("upload/nand.flash.0") << std::string(0x1000, 'a');
         },
         {}},
        {"group, its second flash refused", "all",
         [](FakeDevice& d) { d.refused.insert("ulstage:00000000:00100000"); }, {}},
        {"group, its sizes do not add up", "all", [](FakeDevice& d) { d.vars["partition-size:external"] = "400000"; },
         {}},
        {"group, no table in its dump", "all", [](FakeDevice& d) { d.flashes["external"].replace(0, 4, "xxxx"); },
         {"all.bin"}},
    };
    for (const Case& c : cases) {
        PackageSession s;
        const std::string path = std::string("upload/") + c.partition + ".bin";
        FakeDevice a = board(c.partition, 'a');
        int rc = -2;
        Captured io = run_on_thread([&] { rc = upload_partition(a, c.partition, path); });
        ASSERT_EQ(rc, 0) << c.name << "\n" << io.err;
        // Confirms A left files, so an empty list after B shows B's failure removed them.
        ASSERT_FALSE(upload_names().empty());

        FakeDevice b = board(c.partition, 'b');
        c.breakB(b);
        io = run_on_thread([&] { rc = upload_partition(b, c.partition, path); });
        EXPECT_EQ(rc, -1) << c.name << "\n" << io.err;
        EXPECT_EQ(upload_names(), c.ofB) << c.name << "\n" << io.err;
        if (!c.ofB.empty()) {
            // The all.bin left behind must hold B's bytes, not A's.
            EXPECT_TRUE(read_file("upload/all.bin") == b.flashes["external"] + b.flashes["internal"]) << c.name;
        }
    }
}

TEST(FlashUpload, RefusesTableNamesThatLeaveTheDirectory) {
    PackageSession s;
    std::vector<AptbRow> rows = {{"nand", "flash", 0, 0x2000, 0, 0x2000, 1},
                                 {"../../escape", "raw", 0, 0x1000, 0, 0x1000, 2}};
    // The table is padded to 0x2000 bytes, the size the nand row gives, so the dump holds exactly
    // one flash.
    std::string dump = make_aptb(rows) + std::string(0x2000 - 2184, 'x');
    int rc = 0;
    Captured io = run_on_thread([&] { rc = upload_split_partitions(dump, 0); });
    EXPECT_EQ(rc, -1);
    // The flash file is written before the escaping partition name makes the split return -1, and
    // nothing appears outside upload/.
    EXPECT_EQ(read_file("upload/nand.flash"), dump);
    EXPECT_NE(access("../escape.raw", F_OK), 0);
}

// A flash of the device's table named so that its stage file would leave
// upload/: refused before the device is asked anything.
TEST(FlashUpload, RefusesFlashNamesThatLeaveTheDirectory) {
    PackageSession s;  // a directory of its own with upload/ in it
    // Names that escape by "..", are empty or "..", are absolute, or contain a backslash. Each
    // must be refused before any command reaches the device, whether by upload_partition or by
    // fastboot_upload_stage directly.
    for (const char* name : {"../stg", "", "..", "/tmp/stg", "a\\b"}) {
        FakeDevice d;
        d.vars[std::string("partition-type:") + name] = "flash";
        d.vars[std::string("partition-start:") + name] = "0";
        d.vars[std::string("partition-size:") + name] = "1000";
        d.flashes[name] = std::string(0x1000, 's');
        int rc = 0;
        Captured io = run_on_thread([&] { rc = upload_partition(d, name, "upload/stg.bin"); });
        EXPECT_EQ(rc, -1) << name;
        EXPECT_TRUE(d.sent.empty()) << name << ": " << d.sent.front();
        EXPECT_NE(io.err.find("cannot name a file in upload/"), std::string::npos) << name << io.err;
        std::string stage;
        io = run_on_thread([&] { rc = fastboot_upload_stage(d, name, 0, 0x1000, stage); });
        EXPECT_EQ(rc, -1) << name;
        EXPECT_TRUE(d.sent.empty()) << name;
    }
    // "../stg" would have put its stage file at stg.flash.0, outside upload/.
    EXPECT_NE(access("stg.flash.0", F_OK), 0);
    EXPECT_NE(access("upload/stg.bin", F_OK), 0);
}

// The places of one run: the first device keeps "upload/", every other gets
// a directory named after it; a name that two devices would share goes to the
// first of them, and the other is refused with a line naming both. The
// engine's stop forgets them.
TEST(UploadPlaces, OneDevicePerPlaceInARun) {
    PackageSession s;
    char cwd[4096];
    // Error lines carry the absolute path, so the expected text is built from the working
    // directory.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A plain file named "taken" means a directory for device "taken" cannot be made (ENOTDIR).
    ASSERT_TRUE(std::ofstream("upload/taken").good());
    struct Step {
        const char* device;
        const char* dir;  // empty: refused
        // The first device keeps "upload/" and asking again returns the same place. "a/b" becomes
        // "a_b", so a later "a_b" collides and is refused. ".." becomes "device..", and "1-2:1.1"
        // is kept as is.
        std::string line;
    } steps[] = {
        {"1-1.4", "upload/", ""},
        {"1-1.4", "upload/", ""},
        {"a/b", "upload/a_b/", ""},
        {"a_b", "", "error: uploads of device 'a_b' refused: '" + std::string(cwd) +
                        "/upload/a_b/' holds the uploads of device 'a/b' in this run\n"},
        {"..", "upload/device../", ""},
        {"1-2:1.1", "upload/1-2:1.1/", ""},
        {"taken", "", "error: upload directory '" + std::string(cwd) + "/upload/taken' cannot be written: " +
                          strerror(ENOTDIR) + "\n"},
    };
    for (const Step& step : steps) {
        std::string dir;
        bool ok = false;
        Captured io = run_on_thread([&] { ok = upload_place_for(step.device, dir); });
        // An empty expected directory means the call returns false and leaves `dir` empty.
        EXPECT_EQ(ok, *step.dir != '\0') << step.device;
        EXPECT_EQ(dir, step.dir) << step.device;
        EXPECT_EQ(io.err, step.line) << step.device;
        struct stat st {};
        if (ok) {
            EXPECT_TRUE(stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << dir;
        }
    }
    // The split of a group dump lands in the device's place.
    Group g;
    int rc = -2;
    // The fourth argument gives the place: split files and stage files go to upload/a_b/ and
    // nothing to upload/.
    Captured io = run_on_thread([&] { rc = upload_partition(g.d, "all", "upload/a_b/all.bin", "upload/a_b/"); });
    ASSERT_EQ(rc, 0) << io.err;
    EXPECT_EQ(read_file("upload/a_b/modem.raw"), g.d.flashes["external"].substr(0x100000, 0x100000));
    EXPECT_NE(access("upload/modem.raw", F_OK), 0);
    EXPECT_NE(io.err.find("Uploading 'upload/a_b/external.flash.0'"), std::string::npos);

    // After the release the table of places is empty, so "a_b", now first in a new run, gets
    // "upload/".
    upload_places_release();
    std::string dir;
    run_on_thread([&] { EXPECT_TRUE(upload_place_for("a_b", dir)); });
    EXPECT_EQ(dir, "upload/");
}

}  // namespace
