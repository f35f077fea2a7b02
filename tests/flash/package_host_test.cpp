// Download init and start on real packages, through the library's exports.
#include <gtest/gtest.h>

#include "engine_host.h"
#include "package_fixture.h"

namespace {

// Every test shares the one EngineHost instance, so state carries from test to test. SetUp drops
// the events an earlier test left behind. TearDown stops any download the test left running;
// otherwise the next test's init would find the engine busy.
class PackageHost : public testing::Test {
protected:
    void SetUp() override {
        // start() comes before clear(), so events raised while the host comes up are dropped with
        // the rest and waits in the test see only its own events.
        host_.start();
        host_.clear();
    }
    void TearDown() override {
        // started_ is set only after a test has seen event 2, the event a start answers with. The
        // stop then waits up to 5000 ms for event 3, the stop's event, so the engine is idle
        // before the next test begins.
        if (started_) {
            host_.download_stop();
            host_.wait_event(3, 5000);
        }
    }
    bool started_ = false;
    // Builds the init request for a package file, a JSON object with one "path" member; FastWriter
    // gives it on one line.
    static std::string init_json(const std::string& path) {
        Json::Value doc;
        doc["path"] = path;
        return Json::FastWriter().write(doc);
    }
    // Sends an init and returns the event numbered 1 that answers it. The checks are EXPECT, not
    // ASSERT, so a failed init still returns an empty event: its json lacks "commands", and the
    // caller's own checks report the failure.
    HostEvent init(const std::string& json) {
        HostEvent e;
        EXPECT_EQ(host_.download_init(json.c_str()), 0);
        EXPECT_TRUE(host_.wait_event(1, 5000, &e));
        return e;
    }
    // A reference to the process-wide host, not a copy, which is why the fixture must clean up
    // after each test.
    EngineHost& host_ = EngineHost::instance();
    TempDir dir_;
};

}  // namespace

TEST_F(PackageHost, InitReportsCommandsAndPartitionsThenStartSucceeds) {
    std::string path = dir_.file("pkg.zip");
    ASSERT_TRUE(write_zip(path, sample_items()));
    HostEvent e = init(init_json(path));
    ASSERT_TRUE(e.json.isMember("commands")) << e.text;
    // The sample package has nine commands; command 2 carries the boot image, which is 100 bytes.
    EXPECT_EQ(e.json["commands"].size(), 9u);
    EXPECT_EQ(e.json["commands"][2]["imageSize"].asUInt(), 100u);
    auto rows = sample_rows();
    ASSERT_EQ(e.json["partitions"].size(), rows.size());
    // Partitions come back in the table's row order, so rows are compared index by index.
    for (Json::ArrayIndex i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(e.json["partitions"][i]["name"].asString(), rows[i].name);
        EXPECT_EQ(e.json["partitions"][i]["size"].asUInt(), rows[i].size);
    }
    EXPECT_TRUE(host_.wait_log("initialized kelvo release package successfully.\n"));

    // download_start returning 0 only means the request was taken; success shows in the log line
    // and in event 2.
    ASSERT_EQ(host_.download_start(R"({"baudRate": 115200, "disabledGroups": ["modem"], "reboot": true})"), 0);
    EXPECT_TRUE(host_.wait_log("kelvo download engine started successfully.\n"));
    EXPECT_TRUE(host_.wait_event(2));
    // Set only after event 2, so TearDown stops only a download that did start.
    started_ = true;

    // Neither a second init nor a second start touches the running download.
    host_.clear();
    // An init while a download runs still answers with event 1, but without "commands", and logs
    // why.
    e = init(init_json(path));
    EXPECT_FALSE(e.json.isMember("commands")) << e.text;
    EXPECT_TRUE(host_.wait_log("download engine is running, release package not opened\n"));
    // The call itself returns 0; the refusal shows only in the log line that follows.
    ASSERT_EQ(host_.download_start(R"({"baudRate": 115200})"), 0);
    EXPECT_TRUE(host_.wait_log("kelvo download engine started failed: boot engine startup failed\n"));

    // After the stop the package opens again.
    host_.download_stop();
    // Event 3 has arrived, so started_ is cleared and TearDown does not stop a second time.
    ASSERT_TRUE(host_.wait_event(3));
    started_ = false;
    host_.clear();
    e = init(init_json(path));
    EXPECT_TRUE(e.json.isMember("commands")) << e.text;
}

TEST_F(PackageHost, InitFromHostMemory) {
    ASSERT_TRUE(write_zip(dir_.file("pkg.zip"), sample_items()));
    std::string bytes = read_file(dir_.file("pkg.zip"));
    Json::Value doc;
    // The address is passed as an integer. bytes must stay alive until the init's event has
    // arrived, because the init reads the package from this buffer.
    doc["address"] = Json::UInt64(reinterpret_cast<uintptr_t>(bytes.data()));
    doc["size"] = Json::UInt(bytes.size());
    HostEvent e = init(Json::FastWriter().write(doc));
    EXPECT_EQ(e.json["commands"].size(), 9u) << e.text;
    EXPECT_EQ(e.json["partitions"].size(), 4u);
}

TEST_F(PackageHost, PackageWithoutPartitionTableLogsAndReportsNeither) {
    std::string path = dir_.file("pkg.zip");
    // items_without_table() builds the sample package without partition.bin, so the init logs the
    // missing member and reports neither list.
    ASSERT_TRUE(write_zip(path, items_without_table()));
    HostEvent e = init(init_json(path));
    EXPECT_TRUE(host_.wait_log("release package '" + path + "' has no partition.bin\n"));
    EXPECT_FALSE(e.json.isMember("commands")) << e.text;
    EXPECT_FALSE(e.json.isMember("partitions"));
    // The start needs only the commands.
    ASSERT_EQ(host_.download_start(R"({"baudRate": 115200})"), 0);
    EXPECT_TRUE(host_.wait_log("kelvo download engine started successfully.\n"));
    EXPECT_TRUE(host_.wait_event(2));
    started_ = true;
}

TEST_F(PackageHost, MissingImageFailsInit) {
    std::string path = dir_.file("pkg.zip");
    // The package lacks modem.img, one of the images the commands name, so the init fails with the
    // zip reader's line and reports no commands.
    ASSERT_TRUE(write_zip(path, with_item(sample_items(), "modem.img", "", true)));
    HostEvent e = init(init_json(path));
    EXPECT_TRUE(host_.wait_log("archive does not contain 'modem.img'\n"));
    EXPECT_FALSE(e.json.isMember("commands")) << e.text;
}

TEST_F(PackageHost, StartFailsWhenProgressDoesNotFit) {
    std::string path = dir_.file("pkg.zip");
    // 8589934592 is 2^33. The init accepts it, since commands are reported, but the start refuses
    // it because it does not fit 32 bits.
    ASSERT_TRUE(write_zip(path, with_item(sample_items(), "download.json",
                                          R"([{"command": "progress", "group": "", "name": "weight",
                                               "value": 8589934592}])")));
    HostEvent e = init(init_json(path));
    ASSERT_TRUE(e.json.isMember("commands")) << e.text;
    ASSERT_EQ(host_.download_start(R"({"baudRate": 115200})"), 0);
    EXPECT_TRUE(host_.wait_log("download.json: progress value of command 0 does not fit 32 bits\n"));
    EXPECT_TRUE(host_.wait_log("kelvo download engine started failed: boot engine startup failed\n"));
    // settle() lets pending work finish before the event list is scanned, so a late event 2 would
    // still be caught.
    host_.settle();
    for (const auto& ev : host_.events()) EXPECT_NE(ev.number(), 2) << ev.text;
}

TEST_F(PackageHost, BadProgressTypeFailsInit) {
    std::string path = dir_.file("pkg.zip");
    // A progress value that is an array, not a number, fails at init time, unlike the too-large
    // number above.
    ASSERT_TRUE(write_zip(path, with_item(sample_items(), "download.json",
                                          R"([{"command": "progress", "value": [1]}])")));
    HostEvent e = init(init_json(path));
    EXPECT_TRUE(host_.wait_log("download.json: command 0 has an invalid progress \"value\"\n"));
    EXPECT_FALSE(e.json.isMember("commands")) << e.text;
}

TEST_F(PackageHost, StartRightBehindInitFindsThePackage) {
    // A controller may send the start without waiting for the init's event;
    // both jobs read the one package state.
    std::string path = dir_.file("pkg.zip");
    ASSERT_TRUE(write_zip(path, sample_items()));
    // Twenty rounds give an ordering fault between the two jobs many chances to show. Each round
    // stops the download so the next round's init is not refused as "engine is running".
    for (int round = 0; round < 20; ++round) {
        host_.clear();
        ASSERT_EQ(host_.download_init(init_json(path).c_str()), 0);
        ASSERT_EQ(host_.download_start(R"({"baudRate": 115200})"), 0);
        HostEvent e;
        ASSERT_TRUE(host_.wait_event(1, 5000, &e));
        EXPECT_TRUE(e.json.isMember("commands")) << "round " << round << ": " << e.text;
        ASSERT_TRUE(host_.wait_event(2)) << "round " << round;
        host_.download_stop();
        ASSERT_TRUE(host_.wait_event(3)) << "round " << round;
    }
}

// A command list or partition table whose bytes do not match the archive's
// CRC-32 fails the init as an unreadable package does, whether the package
// is a file or lies in the host's memory, and the start after it fails too.
TEST_F(PackageHost, MembersThatFailTheirChecksumFailTheInit) {
    // Each member is tried from both sources. Every item is stored, so the byte that
    // damage_zip_member changes lies in the member's own bytes, and the failure is a CRC mismatch,
    // not a deflate error.
    for (const char* member : {"download.json", "partition.bin"})
        for (bool inMemory : {false, true}) {
            SCOPED_TRACE(std::string(member) + (inMemory ? " in memory" : " in a file"));
            std::vector<ZipItem> items = sample_items();
            for (ZipItem& item : items) item.stored = true;
            std::string path = dir_.file("pkg.zip");
            ASSERT_TRUE(write_zip(path, items));
            ASSERT_TRUE(damage_zip_member(path, member, ZipDamage::DataByte));
            // Read after the damage, so the in-memory case sees the same damaged bytes as the file
            // case.
            std::string bytes = read_file(path);
            Json::Value doc;
            if (inMemory) {
                doc["address"] = Json::UInt64(reinterpret_cast<uintptr_t>(bytes.data()));
                doc["size"] = Json::UInt(bytes.size());
            } else {
                doc["path"] = path;
            }
            host_.clear();
            HostEvent e = init(Json::FastWriter().write(doc));
            EXPECT_FALSE(e.json.isMember("commands")) << e.text;
            EXPECT_FALSE(e.json.isMember("partitions")) << e.text;
            // Only the prefix is fixed; the rest of the line depends on the checksums. wait_for
            // matches log events (number 0) whose message starts with it, since rfind(x, 0) == 0
            // is a starts-with test.
            const std::string line = std::string("failed to extract '") + member + "': checksum ";
            EXPECT_TRUE(host_.wait_for(
                [&](const HostEvent& ev) { return ev.number() == 0 && ev.message().rfind(line, 0) == 0; }));
            // Only the command list matters to a start, so a start is tried only when
            // download.json was the damaged member.
            if (std::string(member) == "download.json") {
                ASSERT_EQ(host_.download_start(R"({"baudRate": 115200})"), 0);
                EXPECT_TRUE(host_.wait_log("kelvo download engine started failed: boot engine startup failed\n"));
            }
        }
}

// The copy of the package that an init takes is let go at every stop,
// whatever ran: after an init alone, an init with the stop right behind it
// (the stop comes while the init still reads), and a download. A start after
// such a stop takes the package again.
TEST_F(PackageHost, ItsCopyGoesWithEveryStop) {
    TempDir tmp;
    // tmp.file("") yields the directory with a trailing slash; dropping that last character gives
    // the bare directory for TMPDIR.
    const std::string tmpdir = tmp.file("").substr(0, tmp.file("").size() - 1);
    const char* before = getenv("TMPDIR");
    const std::string kept = before ? before : "";
    setenv("TMPDIR", tmpdir.c_str(), 1);
    std::string path = dir_.file("pkg.zip");
    ASSERT_TRUE(write_zip(path, sample_items()));
    const std::string dir = path.substr(0, path.rfind('/'));
    // Counts anonymous files both in TMPDIR and beside the package, so a copy is found wherever
    // the init put it.
    auto copies = [&] { return anonymous_files_in({tmpdir, dir}); };
    // Events are cleared before each stop: its closing step is the first.
    auto closed = [&] {
        // Matches either a "null" event or event 3, waiting up to 10000 ms, because the events are
        // cleared right before each stop.
        return host_.wait_for([](const HostEvent& e) { return e.text == "null\n" || e.number() == 3; }, 10000);
    };
    struct Case {
        const char* what;
        // waitForInit waits for event 1 before the stop; start runs a download between init and
        // stop.
        bool waitForInit, start;
    } cases[] = {
        {"init, then stop", true, false},
        {"init and stop at once", false, false},
        {"init, start, stop", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.clear();
        ASSERT_EQ(host_.download_init(init_json(path).c_str()), 0);
        if (c.waitForInit) {
            ASSERT_TRUE(host_.wait_event(1));
            EXPECT_EQ(copies(), 1u) << "the init keeps no copy here: nothing to let go";
        }
        if (c.start) {
            ASSERT_EQ(host_.download_start(R"({"baudRate": 115200})"), 0);
            ASSERT_TRUE(host_.wait_event(2));
        }
        // Events are cleared only if the init has already answered. In the init-and-stop case, the
        // init's event 1 is still to come and must be kept for the wait below.
        if (c.waitForInit) host_.clear();
        host_.download_stop();
        ASSERT_TRUE(closed());
        // In this case the stop came while the init was still reading, so the init's event arrives
        // only after the stop's.
        if (!c.waitForInit) {
            ASSERT_TRUE(host_.wait_event(1));
        }
        host_.settle();
        // settle() first, so a copy released by a job still winding down is counted as gone.
        EXPECT_EQ(copies(), 0u);
    }
    // The package is taken again by a start after the stop.
    ASSERT_EQ(host_.download_start(R"({"baudRate": 115200})"), 0);
    ASSERT_TRUE(host_.wait_event(2));
    EXPECT_EQ(copies(), 1u);
    host_.clear();
    host_.download_stop();
    ASSERT_TRUE(closed());
    EXPECT_EQ(copies(), 0u);
    if (before)
        setenv("TMPDIR", kept.c_str(), 1);
    else
        unsetenv("TMPDIR");
}
