// Whole downloads through the engine's exports against simulated boot-ROM
// devices: the script's commands reach the device over the serial link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <cstring>
#include <set>

#include "engine_host.h"
#include "fleet.h"
#include "package_fixture.h"
#include "redirected_stdio.h"
#include "sim_host.h"
#include "sparse_builder.h"

namespace {

std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i / 4096 + seed) * 31 + i % 7 + 1);
    return s;
}

// external: ptable at 0, modem at 0x100000; internal: data at 0.
std::vector<AptbRow> device_rows() {
    return {{"all", "group", 0, 0x1000000, 0, 0x1000000, 0},
            {"external", "flash", 0, 0x800000, 0, 0x800000, 1},
            {"ptable", "raw", 0, 0x1000, 0, 0x1000, 2},
            {"modem", "raw", 0x100000, 0x100000, 0, 0x100000, 2},
            {"internal", "flash", 0, 0x800000, 0, 0x800000, 1},
            {"data", "raw", 0, 0x200000, 0, 0x200000, 2}};
}

class DownloadDevsim : public ::testing::Test {
protected:
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        oldCwd_ = buf;
        ASSERT_EQ(chdir(dir_.file("").c_str()), 0);
        ASSERT_EQ(mkdir("upload", 0755), 0);
    }
    void TearDown() override {
        host_.download_stop();
        host_.wait_event(3, 10000);
        if (chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
    }

    // Runs the download of `items` on `count` simulated devices; the final
    // status of every device.
    std::vector<std::string> download(const std::vector<ZipItem>& items, const std::vector<std::string>& simArgs,
                                      int count,
                                      const char* start = R"({"baudRate": 115200, "usbAutoEnable": true})") {
        // start() adds the ports, record and quiet options itself.
        if (!sim_.start(simArgs, count)) return {};
        std::string pkg = dir_.file("pkg.zip");
        if (!write_zip(pkg, items)) return {};
        return download_package(pkg, sim_.ports_dir(), count, start);
    }

    // The package downloaded to the `count` devices published in `portsDir`.
    // With `byPath` each device is enabled by its path once all have appeared
    // (devices without the boot ROM's identity, which nothing enables by itself).
    // `whileRunning` runs once the download has started.
    std::vector<std::string> download_package(
        const std::string& pkg, const std::string& portsDir, int count,
        const char* start = R"({"baudRate": 115200, "usbAutoEnable": true})", bool byPath = false,
        const std::function<void()>& whileRunning = {}) {
        setenv("KELVO_VIRTUAL_PORTS", portsDir.c_str(), 1);
        host_.start();
        host_.clear();
        Json::Value init;
        init["path"] = pkg;
        host_.download_init(Json::FastWriter().write(init).c_str());
        if (!host_.wait_event(1)) return {};
        host_.download_start(start);
        if (byPath) {
            std::set<std::string> arrived;
            host_.wait_for(
                [&](const HostEvent& e) {
                    if (e.number() == 5) arrived.insert(e.json["path"].asString());
                    return arrived.size() >= size_t(count);
                },
                30000);
            for (const std::string& path : arrived) {
                Json::Value which;
                which["path"] = path;
                host_.enable_device(Json::FastWriter().write(which).c_str());
            }
        }
        if (whileRunning) whileRunning();
        std::map<std::string, std::string> finals;
        host_.wait_for(
            [&](const HostEvent& e) {
                if (e.number() != 6) return false;
                std::string st = e.json["status"].asString();
                if (st == "SUCCEEDED" || st == "FAILED") finals[e.json["locationInfo"].asString()] = st;
                return finals.size() == size_t(count);
            },
            // Whole downloads under sanitizers on a busy machine: as long as
            // the test's own limit allows.
            100000);
        std::vector<std::string> out;
        for (auto& f : finals) out.push_back(f.second);
        return out;
    }

    // `image` downloaded to `count` devices of kelvo-devsim processes of
    // `perProcess` each (with `args`); the engine has stopped and so have the
    // simulators (their records written) when it returns the final statuses.
    std::vector<std::string> download_to_fleet(fleet::Fleet& sims, int count, int perProcess,
                                               std::vector<std::string> args, const std::string& image,
                                               const char* start, bool byPath) {
        args.insert(args.end(), {"--flash", "external:" + std::to_string(fleet::flash_size_for(image.size()))});
        std::string pkg = dir_.file("image.zip");
        if (!sims.start(count, perProcess, args) || !fleet::write_image_package(pkg, image)) return {};
        auto finals = download_package(pkg, sims.ports_dir(), count, start, byPath);
        // Log lines travel apart from the statuses: the stop comes after them.
        host_.download_stop();
        host_.wait_event(3, 10000);
        sims.stop();
        if (finals != std::vector<std::string>(size_t(count), "SUCCEEDED"))
            for (const auto& l : host_.logs()) fprintf(stderr, "LOG %s", l.c_str());
        return finals;
    }

    // A package that flashes `modem` and then `data` after the partition table.
    static std::vector<ZipItem> modem_then_data(const std::string& modem, const std::string& data) {
        return {{"download.json", R"([
  {"command": "partition", "image": "partition.bin"},
  {"command": "flash", "partition": "modem", "image": "modem.img"},
  {"command": "flash", "partition": "data", "image": "data.img"}
])"},
                {"partition.bin", make_aptb(device_rows())},
                {"modem.img", modem},
                {"data.img", data}};
    }

    // A package that flashes `modem` and then uploads the whole flash group.
    static std::vector<ZipItem> modem_then_upload_all(const std::string& modem) {
        return {{"download.json", R"([
  {"command": "partition", "image": "partition.bin"},
  {"command": "flash", "partition": "modem", "image": "modem.img"},
  {"command": "upload", "partition": "all", "image": "all.bin"}
])"},
                {"partition.bin", make_aptb(device_rows())},
                {"modem.img", modem}};
    }

    // How many of the run's log lines contain `text`.
    size_t logs_containing(const std::string& text) {
        auto logs = host_.logs();
        return static_cast<size_t>(std::count_if(logs.begin(), logs.end(),
                                                 [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    std::string recorded_flash(int device, const std::string& flash) {
        auto bytes = devsim::read_file(sim_.record_dir() + "/device-" + std::to_string(device) + ".flash." + flash + ".bin");
        return std::string(bytes.begin(), bytes.end());
    }

    // Devices of two simulators in one ports directory, each with its own
    // options (another boot ROM, another download limit): `sim_` with
    // location "a", `other_` with "b".
    bool start_two_kinds(std::vector<std::string> aArgs, int aCount, std::vector<std::string> bArgs, int bCount) {
        aArgs.insert(aArgs.end(), {"--location", "a", "--count", std::to_string(aCount)});
        bArgs.insert(bArgs.end(), {"--location", "b", "--count", std::to_string(bCount)});
        if (!sim_.start(aArgs, aCount) || !other_.start(bArgs, bCount)) return false;
        std::string copy = "cp '" + other_.ports_dir() + "'/*.json '" + sim_.ports_dir() + "'/";
        return system(copy.c_str()) == 0;
    }

    // The record file `name` of device `i` of the two kinds (a.0 ... then b.0 ...).
    std::string recorded(int i, int aCount, const std::string& name) {
        const std::string base = i < aCount ? sim_.record_dir() + "/device-" + std::to_string(i)
                                            : other_.record_dir() + "/device-" + std::to_string(i - aCount);
        auto bytes = devsim::read_file(base + "." + name);
        return std::string(bytes.begin(), bytes.end());
    }

    void print_logs_unless(bool expected) {
        if (!expected)
            for (const auto& l : host_.logs()) fprintf(stderr, "LOG %s", l.c_str());
    }

    EngineHost& host_ = EngineHost::instance();
    devsim::SimProcess sim_;
    devsim::SimProcess other_;
    TempDir dir_;
    std::string oldCwd_;
};

TEST_F(DownloadDevsim, TwoDevicesGetEveryImage) {
    std::string modem = pattern(0x30000 + 100, 1);  // not a whole number of blocks
    std::string data = pattern(0x1A0000, 5);        // more than one piece at a 1 MiB limit
    std::vector<ZipItem> items = {
        {"download.json", R"([
  {"command": "require", "name": "version-bootrom", "value": "1.*"},
  {"command": "progress", "name": "weight", "value": 200},
  {"command": "partition", "image": "partition.bin"},
  {"command": "erase", "partition": "modem"},
  {"command": "flash", "partition": "modem", "image": "modem.img", "weight": 100},
  {"command": "flash", "partition": "data", "image": "data.img", "weight": 100}
])"},
        {"partition.bin", make_aptb(device_rows())},
        {"modem.img", modem},
        {"data.img", data}};
    RedirectedStdio io;
    auto finals = download(items, {"--count", "2", "--max-download-size", "1048576"}, 2);
    io.restore();
    // The sparse library says nothing of its own on the process's descriptor 2.
    EXPECT_EQ(io.err(), "");
    if (finals != std::vector<std::string>{"SUCCEEDED", "SUCCEEDED"})
        for (const auto& l : host_.logs()) fprintf(stderr, "LOG %s", l.c_str());
    ASSERT_EQ(finals, (std::vector<std::string>{"SUCCEEDED", "SUCCEEDED"}));
    sim_.stop();
    for (int i = 0; i < 2; ++i) {
        std::string external = recorded_flash(i, "external");
        std::string internal = recorded_flash(i, "internal");
        ASSERT_GE(external.size(), 0x200000u);
        EXPECT_TRUE(external.substr(0x100000, modem.size()) == modem) << i;
        EXPECT_TRUE(internal.substr(0, data.size()) == data) << i;
    }
    // One extraction per image and limit, shared by both devices.
    EXPECT_EQ(logs_containing("extracting data.img"), 1u);
}

// A device reboots at the end of its list and its port goes away while the
// script waits for "complete": the list ran, so the device succeeded. One that
// vanishes in the middle of its list has not.
struct EndCase {
    const char* name;
    const char* list;
    const char* start;
    std::vector<std::string> simArgs;
    std::vector<std::string> finals;  // by location
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class DownloadEnd : public DownloadDevsim, public ::testing::WithParamInterface<EndCase> {};

TEST_P(DownloadEnd, FinalStatus) {
    const EndCase& c = GetParam();
    std::string data = pattern(0x60000, 7);
    std::vector<ZipItem> items = {{"download.json", c.list},
                                  {"partition.bin", make_aptb(device_rows())},
                                  {"data.img", data}};
    auto finals = download(items, c.simArgs, int(c.finals.size()), c.start);
    EXPECT_EQ(finals, c.finals);
    if (finals != c.finals)
        for (const auto& l : host_.logs()) fprintf(stderr, "LOG %s", l.c_str());
    host_.download_stop();
    ASSERT_TRUE(host_.wait_event(3, 10000));
    // The "complete" that a rebooting device cannot answer is no FAILED line
    // of a device that succeeded, and no line blames an error number that no
    // failure set.
    const bool allSucceeded = std::count(c.finals.begin(), c.finals.end(), "SUCCEEDED") == long(c.finals.size());
    const std::string noError = std::string("(") + strerror(0) + ")";
    for (const auto& l : host_.logs()) {
        if (allSucceeded) {
            EXPECT_EQ(l.find("FAILED"), std::string::npos) << l;
        }
        EXPECT_EQ(l.find(noError), std::string::npos) << l;
        EXPECT_NE(l.rfind("<> ", 0), 0u) << l;
    }
    sim_.stop();
    for (size_t i = 0; i < c.finals.size(); ++i) {
        if (c.finals[i] == "SUCCEEDED") {
            EXPECT_TRUE(recorded_flash(int(i), "internal").substr(0, data.size()) == data) << i;
        }
    }
}

const char* const kFlashThenReboot = R"([{"command": "partition", "image": "partition.bin"},
    {"command": "flash", "partition": "data", "image": "data.img"}, {"command": "reboot"}])";
const char* const kFlashOnly = R"([{"command": "partition", "image": "partition.bin"},
    {"command": "flash", "partition": "data", "image": "data.img"}])";
const char* const kStart = R"({"baudRate": 115200, "usbAutoEnable": true})";
const char* const kStartWithReboot = R"({"baudRate": 115200, "usbAutoEnable": true, "reboot": true})";

INSTANTIATE_TEST_SUITE_P(
    Reboot, DownloadEnd,
    ::testing::Values(EndCase{"ListEndsInReboot", kFlashThenReboot, kStart, {"--count", "2"},
                              {"SUCCEEDED", "SUCCEEDED"}},
                      EndCase{"StartAppendsReboot", kFlashOnly, kStartWithReboot, {"--count", "1"}, {"SUCCEEDED"}},
                      EndCase{"VanishMidList", kFlashThenReboot, kStart, {"--count", "2", "--fault", "1/vanish:65536"},
                              {"SUCCEEDED", "FAILED"}}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// More devices than the network stack's neighbour cache holds, at once, on
// fast lines: the unacknowledged data of every one reaches its device.
TEST_F(DownloadDevsim, TwentyFourDevicesAtOnceAllSucceed) {
    const int count = 24;
    std::string image = fleet::image_pattern(2u << 20, 3);
    fleet::Fleet sims;
    EXPECT_EQ(download_to_fleet(sims, count, 8, {"--line-rate", "1000000"}, image, kStart, false),
              std::vector<std::string>(count, "SUCCEEDED"));
    for (int i = 0; i < count; ++i) EXPECT_EQ(sims.verified_bytes(i, image), image.size()) << sims.location(i);
}

// USB-serial adapters on the boards' UARTs: another identity than the boot
// ROM's, enabled by path, and every packet waits for its acknowledgement.
const char* const kByPath = R"({"baudRate": 115200})";
std::vector<std::string> adapter_args(std::vector<std::string> more) {
    std::vector<std::string> args = {"--transport", "uart", "--vid", "0x1A86", "--pid", "0x7523"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// What a device's record says of the data packets it received: all acked.
bool every_packet_acked(const std::string& recordFile, size_t& acked) {
    acked = 0;
    for (const auto& l : devsim::read_json_lines(recordFile)) {
        if (l["kind"].asString() == "window") return false;
        if (l["kind"].asString() != "packet") continue;
        if (l["flags"].asUInt() & 0x80) return false;
        acked += l["id"].asInt() == 3 && l["length"].asUInt64() > 0;
    }
    return true;
}

// As many acked links at once as a large station runs: each download thread
// writes its own packets to its port, and every byte arrives in place.
TEST_F(DownloadDevsim, SixtyFourAdaptersAtOnceAllSucceedPacketByPacket) {
    const int count = 64;
    std::string image = fleet::image_pattern(96u << 10, 5);
    fleet::Fleet sims;
    EXPECT_EQ(download_to_fleet(sims, count, 16, adapter_args({"--line-rate", "0"}), image, kByPath, true),
              std::vector<std::string>(count, "SUCCEEDED"));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(sims.verified_bytes(i, image), image.size()) << sims.location(i);
        size_t acked = 0;
        EXPECT_TRUE(every_packet_acked(sims.record_dir(i / 16) + "/device-" + std::to_string(i % 16) + ".jsonl", acked))
            << sims.location(i);
        EXPECT_GE(acked, image.size() / 1024) << sims.location(i);
    }
}

// An adapter that answers late, within the link's no-response time-out, is
// waited for; one that does not answer fails by that time-out, answered by
// the link in its place; so does one whose port goes away mid-image.
struct LateCase {
    const char* name;
    const char* silence;  // devsim fault
    const char* final;
    bool noResponse;      // the link answered in the device's place
    const char* readEnd;  // how the port's reading ended (one line)
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

const char* const kStopped = "Reading from COM port (ReadIOCompletion): Operation aborted";

class AdapterAnswer : public DownloadDevsim, public ::testing::WithParamInterface<LateCase> {};

TEST_P(AdapterAnswer, EndsByTheTimeOuts) {
    const LateCase& c = GetParam();
    std::string image = fleet::image_pattern(16u << 10, 6);
    fleet::Fleet sims;
    auto finals = download_to_fleet(sims, 1, 1, adapter_args({"--line-rate", "0", "--fault", c.silence}), image,
                                    kByPath, true);
    EXPECT_EQ(finals, std::vector<std::string>{c.final});
    EXPECT_EQ(logs_containing("target reported error: no response") > 0, c.noResponse);
    EXPECT_EQ(logs_containing("Reading from COM port ("), 1u);
    EXPECT_EQ(logs_containing(c.readEnd), 1u);
    // The final status comes behind the device's last line.
    long ended = -1, status = -1, i = 0;
    for (const HostEvent& e : host_.events()) {
        if (e.number() == 0 && ended < 0 && e.message().find("> all finished.") != std::string::npos) ended = i;
        if (e.number() == 6 && status < 0 && e.json["status"].asString() == c.final) status = i;
        ++i;
    }
    EXPECT_GE(ended, 0);
    EXPECT_LT(ended, status);
}

INSTANTIATE_TEST_SUITE_P(
    Silence, AdapterAnswer,
    ::testing::Values(LateCase{"LateWithinTheTimeOut", "silent:800:flash", "SUCCEEDED", false, kStopped},
                      LateCase{"NeverAnswers", "silent:600000:flash", "FAILED", true, kStopped},
                      LateCase{"VanishesMidImage", "vanish:8192", "FAILED", true,
                               "Reading from COM port (ReadIOCompletion): Invalid handle"}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// Uploads take turns. An acked device that waits its turn for longer than the
// link's no-response time-out is heard meanwhile: its port is read while its
// download thread waits outside a reply, so its keep-alives keep it alive for
// its turn and what it says is logged when it says it. Two acked devices and a
// windowed one, each upload at least 13 s of its line: the last in turn waits
// for two uploads, one of them at least an acked device's. Each device says a
// line 6 s after its hello, while the first upload runs.
TEST_F(DownloadDevsim, AckedDevicesWaitingTheirUploadTurnSucceed) {
    std::vector<ZipItem> items = {
        {"download.json", R"([{"command": "upload", "partition": "internal", "image": "internal.bin"}])"},
        {"partition.bin", make_aptb(device_rows())}};
    const std::vector<std::string> line = {"--flash", "external:256KiB,internal:1MiB", "--line-rate", "80000",
                                           "--say", "6000:waiting my turn"};
    ASSERT_TRUE(start_two_kinds(adapter_args(line), 2, line, 1));
    std::string pkg = dir_.file("pkg.zip");
    ASSERT_TRUE(write_zip(pkg, items));
    auto finals = download_package(pkg, sim_.ports_dir(), 3, kByPath, true);
    print_logs_unless(finals == std::vector<std::string>(3, "SUCCEEDED"));
    EXPECT_EQ(finals, std::vector<std::string>(3, "SUCCEEDED"));
    EXPECT_EQ(logs_containing("no response"), 0u);
    const std::string notice = "processing command [upload internal ";
    std::vector<size_t> said;
    std::string first;  // the first device to upload, and where its upload ended
    size_t firstUploading = 0, firstDone = 0, dumps = 0, i = 0;
    for (const HostEvent& e : host_.events()) {
        ++i;
        if (e.number() != 0) continue;
        const std::string m = e.message(), where = e.json["locationInfo"].asString();
        if (m.find("#=> waiting my turn") != std::string::npos) said.push_back(i);
        if (first.empty() && m.find("Uploading '") != std::string::npos) {
            first = where;
            firstUploading = i;
        }
        if (firstUploading && !firstDone && where == first && m.find("OKAY [") != std::string::npos) firstDone = i;
        size_t at = m.find(notice);
        if (at == std::string::npos) continue;
        at += notice.size();
        std::string file = m.substr(at, m.find(']', at) - at);
        EXPECT_EQ(read_file(file).size(), 0x100000u) << file;
        ++dumps;
    }
    EXPECT_EQ(dumps, 3u);
    // Every device's line came while the first upload ran: also the lines of
    // the devices waiting their turn.
    ASSERT_EQ(said.size(), 3u);
    ASSERT_NE(firstDone, 0u);
    for (size_t at : said) EXPECT_LT(at, firstDone);
}

// Another device answering on a device's line in the middle of its download
// (a hello with another hardware address) ends that download within 2 s with
// a line that says so, on windowed and acked links alike.
class OtherDeviceAnswers : public DownloadDevsim, public ::testing::WithParamInterface<bool> {};

TEST_P(OtherDeviceAnswers, FailsTheDeviceAtOnceWithItsLine) {
    const bool acked = GetParam();
    std::string image = fleet::image_pattern(64u << 10, 8);
    std::vector<std::string> args = {"--flash", "external:" + std::to_string(fleet::flash_size_for(image.size())),
                                     "--fault", "other-mac:flash:"};
    ASSERT_TRUE(sim_.start(acked ? adapter_args(args) : args, 1));
    std::string pkg = dir_.file("image.zip");
    ASSERT_TRUE(fleet::write_image_package(pkg, image));
    setenv("KELVO_VIRTUAL_PORTS", sim_.ports_dir().c_str(), 1);
    host_.start();
    host_.clear();
    Json::Value init;
    init["path"] = pkg;
    host_.download_init(Json::FastWriter().write(init).c_str());
    ASSERT_TRUE(host_.wait_event(1));
    host_.download_start(kByPath);
    HostEvent arrived;
    ASSERT_TRUE(host_.wait_event(5, 10000, &arrived));
    Json::Value which;
    which["path"] = arrived.json["path"];
    host_.enable_device(Json::FastWriter().write(which).c_str());

    const std::string said = "another device answered on this port";
    ASSERT_TRUE(host_.wait_for([&](const HostEvent& e) { return e.number() == 0 && e.message().find(said) != std::string::npos; },
                               30000));
    auto heard = std::chrono::steady_clock::now();
    bool failed = host_.wait_for(
        [](const HostEvent& e) { return e.number() == 6 && e.json["status"].asString() == "FAILED"; }, 10000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - heard);
    EXPECT_TRUE(failed);
    EXPECT_LE(took.count(), 2000);
    EXPECT_EQ(logs_containing(said), 1u);
    size_t succeeded = 0;
    for (const HostEvent& e : host_.events()) succeeded += e.number() == 6 && e.json["status"].asString() == "SUCCEEDED";
    EXPECT_EQ(succeeded, 0u);
    host_.download_stop();
    ASSERT_TRUE(host_.wait_event(3, 10000));
    print_logs_unless(failed && took.count() <= 2000);
    sim_.stop();
    size_t others = 0;
    for (const auto& l : devsim::read_json_lines(sim_.record_dir() + "/device-0.jsonl"))
        others += l["kind"].asString() == "other-mac";
    EXPECT_EQ(others, 1u);
}

INSTANTIATE_TEST_SUITE_P(Links, OtherDeviceAnswers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Acked" : "Windowed");
                         });

// Another device answering once every image is written, during "complete"
// or a final "reboot", leaves each device SUCCEEDED with every byte in its
// flash: the outcome of those two commands never changes the result.
struct LateOtherCase {
    const char* name;
    const char* list;
    const char* fault;
    bool acked;
};

void PrintTo(const LateOtherCase& c, std::ostream* os) { *os << c.name; }

class OtherDeviceAnswersLate : public DownloadDevsim, public ::testing::WithParamInterface<LateOtherCase> {};

TEST_P(OtherDeviceAnswersLate, LeavesEveryDeviceSucceeded) {
    const LateOtherCase& c = GetParam();
    const int count = 4;
    std::string data = pattern(0x60000, 11);
    std::vector<ZipItem> items = {{"download.json", c.list},
                                  {"partition.bin", make_aptb(device_rows())},
                                  {"data.img", data}};
    std::vector<std::string> args = {"--count", std::to_string(count), "--fault", c.fault};
    ASSERT_TRUE(sim_.start(c.acked ? adapter_args(args) : args, count));
    std::string pkg = dir_.file("pkg.zip");
    ASSERT_TRUE(write_zip(pkg, items));
    auto finals = download_package(pkg, sim_.ports_dir(), count, c.acked ? kByPath : kStart, c.acked);
    host_.download_stop();
    ASSERT_TRUE(host_.wait_event(3, 10000));
    EXPECT_EQ(finals, std::vector<std::string>(count, "SUCCEEDED"));
    print_logs_unless(finals == std::vector<std::string>(count, "SUCCEEDED"));
    // The other device did answer, and its line is there.
    EXPECT_EQ(logs_containing("the download stops, its images written"), size_t(count));
    size_t failed = 0;
    for (const HostEvent& e : host_.events()) failed += e.number() == 6 && e.json["status"].asString() == "FAILED";
    EXPECT_EQ(failed, 0u);
    sim_.stop();
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(recorded_flash(i, "internal").substr(0, data.size()) == data) << i;
        size_t others = 0;
        for (const auto& l : devsim::read_json_lines(sim_.record_dir() + "/device-" + std::to_string(i) + ".jsonl"))
            others += l["kind"].asString() == "other-mac";
        EXPECT_EQ(others, 1u) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, OtherDeviceAnswersLate,
    ::testing::Values(LateOtherCase{"AtComplete", kFlashOnly, "other-mac:complete", false},
                      LateOtherCase{"AtFinalReboot", kFlashThenReboot, "other-mac:reboot", false},
                      LateOtherCase{"AtCompleteAcked", kFlashOnly, "other-mac:complete", true},
                      LateOtherCase{"AtFinalRebootAcked", kFlashThenReboot, "other-mac:reboot", true}),
    [](const ::testing::TestParamInfo<LateOtherCase>& info) { return std::string(info.param.name); });

TEST_F(DownloadDevsim, UploadSplitsTheDevicesFlashes) {
    std::string modem = pattern(0x20000, 3);
    auto finals = download(modem_then_upload_all(modem), {"--count", "1"}, 1);
    ASSERT_EQ(finals, (std::vector<std::string>{"SUCCEEDED"}));
    sim_.stop();
    std::string dump = read_file("upload/all.bin");
    EXPECT_EQ(dump.size(), 0x1000000u);
    EXPECT_TRUE(dump == recorded_flash(0, "external") + recorded_flash(0, "internal"));
    EXPECT_TRUE(read_file("upload/modem.raw").substr(0, modem.size()) == modem);
    EXPECT_EQ(read_file("upload/data.raw").size(), 0x200000u);
}

// Devices of one run that upload the same partition keep every dump: the
// first one to upload writes the names a lone device writes, every other one
// the same names in a directory of its own named after its location. The
// devices of "a" have an external flash of 1 MiB, those of "b" one of 2 MiB.
TEST_F(DownloadDevsim, DevicesUploadingTheSameFileKeepTheirOwnDumps) {
    std::vector<ZipItem> items = {
        {"download.json", R"([{"command": "upload", "partition": "external", "image": "external.bin"}])"},
        {"partition.bin", make_aptb(device_rows())}};
    ASSERT_TRUE(start_two_kinds({"--flash", "external:1MiB,internal:1MiB"}, 2, {"--flash", "external:2MiB,internal:1MiB"},
                                2));
    std::string pkg = dir_.file("pkg.zip");
    ASSERT_TRUE(write_zip(pkg, items));
    auto finals = download_package(pkg, sim_.ports_dir(), 4);
    print_logs_unless(finals == std::vector<std::string>(4, "SUCCEEDED"));
    ASSERT_EQ(finals, std::vector<std::string>(4, "SUCCEEDED"));
    // Where each device's dump went, as its own line says.
    const std::string notice = "processing command [upload external ";
    std::map<std::string, std::string> fileOf;
    for (const HostEvent& e : host_.events()) {
        size_t at = e.message().find(notice);
        if (e.number() == 0 && at != std::string::npos) {
            at += notice.size();
            fileOf[e.json["locationInfo"].asString()] = e.message().substr(at, e.message().find(']', at) - at);
        }
    }
    ASSERT_EQ(fileOf.size(), 4u);
    int plain = 0;
    for (const auto& device : fileOf) {
        const std::string& location = device.first;
        const std::string& file = device.second;
        if (file == "upload/external.bin") {
            ++plain;
        } else {
            EXPECT_EQ(file, "upload/" + location + "/external.bin");
        }
        std::string dump = read_file(file);
        EXPECT_EQ(dump.size(), location[0] == 'a' ? 0x100000u : 0x200000u) << location;
        EXPECT_EQ(dump.find_first_not_of('\xff'), std::string::npos) << location;
        EXPECT_NE(access((file.substr(0, file.rfind('/') + 1) + "external.flash.0").c_str(), F_OK), 0)
            << "a stage file was left";
    }
    EXPECT_EQ(plain, 1);
}

// A stop lets go of what its run kept: the next run's images come from the
// next package though they have the same names, and the first device of the
// next run to upload writes the names a lone device writes, though another
// device wrote them in the run before.
TEST_F(DownloadDevsim, AStopLetsGoOfTheRunsImagesAndUploadPlaces) {
    struct Run {
        const char* package;
        const char* location;
        std::string modem;
    } runs[] = {{"first.zip", "a", pattern(0x20000, 41)}, {"second.zip", "b", pattern(0x20000, 42)}};
    for (const Run& r : runs) {
        SCOPED_TRACE(r.package);
        const std::string pkg = dir_.file(r.package);
        ASSERT_TRUE(write_zip(pkg, modem_then_upload_all(r.modem)));
        ASSERT_TRUE(sim_.start({"--count", "1", "--location", r.location}, 1));
        auto finals = download_package(pkg, sim_.ports_dir(), 1);
        print_logs_unless(finals == std::vector<std::string>{"SUCCEEDED"});
        ASSERT_EQ(finals, std::vector<std::string>{"SUCCEEDED"});
        host_.download_stop();
        ASSERT_TRUE(host_.wait_event(3, 10000));
        sim_.stop();
        EXPECT_TRUE(recorded_flash(0, "external").substr(0x100000, r.modem.size()) == r.modem);
        EXPECT_TRUE(read_file("upload/modem.raw").substr(0, r.modem.size()) == r.modem);
        devsim::remove_tree(sim_.root());
    }
}

// Without an "upload" directory to write into, a device that comes to an
// upload fails before anything is read from it, with a line naming the
// directory; what the list did before stays done.
TEST_F(DownloadDevsim, UploadWithoutItsDirectoryFailsBeforeReading) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string modem = pattern(0x20000, 14);
    std::vector<ZipItem> items = modem_then_upload_all(modem);
    struct Case {
        const char* what;
        bool file;  // a file named "upload" where the directory should be
        const char* reason;
    } cases[] = {{"missing", false, "No such file or directory"}, {"a file", true, "Not a directory"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -rf upload"), 0);
        if (c.file) {
            ASSERT_TRUE(std::ofstream("upload").good());
        }
        auto finals = download(items, {"--count", "1"}, 1);
        print_logs_unless(finals == std::vector<std::string>{"FAILED"});
        EXPECT_EQ(finals, std::vector<std::string>{"FAILED"});
        EXPECT_EQ(logs_containing("error: upload directory '" + std::string(cwd) + "/upload' cannot be written: " +
                                  c.reason),
                  1u);
        EXPECT_EQ(logs_containing("flash for uploading"), 0u);
        EXPECT_EQ(logs_containing("Uploading '"), 0u);
        host_.download_stop();
        ASSERT_TRUE(host_.wait_event(3, 10000));
        sim_.stop();
        EXPECT_TRUE(recorded_flash(0, "external").substr(0x100000, modem.size()) == modem);
        devsim::remove_tree(sim_.root());
    }
}

// A package member whose bytes do not match the archive's CRC-32 never
// reaches a device: the devices whose commands need it fail with the reason,
// and devices of another boot ROM, which need another member, go on.
struct ZipCase {
    const char* name;
    const char* member;
    bool stored;
    ZipDamage damage;
    const char* reason;               // after "failed to extract 'MEMBER': "
    std::vector<std::string> finals;  // a.0, a.1 (boot ROM 1.0), b.0 (boot ROM 2.0)
};

void PrintTo(const ZipCase& c, std::ostream* os) { *os << c.name; }

class DownloadZipChecksum : public DownloadDevsim, public ::testing::WithParamInterface<ZipCase> {};

TEST_P(DownloadZipChecksum, DamagedMemberIsNeverSent) {
    const ZipCase& c = GetParam();
    std::string stage1 = pattern(3000, 8), stage2 = pattern(3000, 9), modem = pattern(0x20000, 10);
    std::vector<ZipItem> items = {{"download.json", R"([
  {"command": "call", "image": "stage.img", "version-bootrom": "1.0"},
  {"command": "call", "image": "stage.img", "version-bootrom": "2.0"},
  {"command": "partition", "image": "partition.bin"},
  {"command": "flash", "partition": "modem", "image": "modem.img"}
])"},
                                  {"partition.bin", make_aptb(device_rows())},
                                  {"1.0/stage.img", stage1, true},
                                  {"2.0/stage.img", stage2, true},
                                  {"modem.img", modem, c.stored}};
    ASSERT_TRUE(start_two_kinds({}, 2, {"--version-bootrom", "2.0"}, 1));
    std::string pkg = dir_.file("pkg.zip");
    ASSERT_TRUE(write_zip(pkg, items));
    ASSERT_TRUE(damage_zip_member(pkg, c.member, c.damage));
    auto finals = download_package(pkg, sim_.ports_dir(), 3);
    print_logs_unless(finals == c.finals);
    ASSERT_EQ(finals, c.finals);
    size_t failed = size_t(std::count(c.finals.begin(), c.finals.end(), "FAILED"));
    EXPECT_EQ(logs_containing(std::string("failed to extract '") + c.member + "': " + c.reason), failed);
    host_.download_stop();
    ASSERT_TRUE(host_.wait_event(3, 10000));
    sim_.stop();
    other_.stop();
    for (int i = 0; i < 3; ++i) {
        std::string external = recorded(i, 2, "flash.external.bin");
        bool flashed = external.size() >= 0x100000 + modem.size() && external.substr(0x100000, modem.size()) == modem;
        EXPECT_EQ(flashed, c.finals[size_t(i)] == "SUCCEEDED") << i;
        if (c.finals[size_t(i)] == "SUCCEEDED") {
            EXPECT_TRUE(recorded(i, 2, "call.bin") == (i < 2 ? stage1 : stage2)) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Zip, DownloadZipChecksum,
    ::testing::Values(
        ZipCase{"StoredCallImageOfOneBootRom", "1.0/stage.img", true, ZipDamage::DataByte, "checksum ",
                {"FAILED", "FAILED", "SUCCEEDED"}},
        ZipCase{"StoredFlashImage", "modem.img", true, ZipDamage::DataByte, "checksum ",
                {"FAILED", "FAILED", "FAILED"}},
        ZipCase{"DeflatedFlashImage", "modem.img", false, ZipDamage::DataByte, "", {"FAILED", "FAILED", "FAILED"}},
        ZipCase{"DeflatedFlashImageWithAnotherChecksum", "modem.img", false, ZipDamage::Checksum, "checksum ",
                {"FAILED", "FAILED", "FAILED"}}),
    [](const ::testing::TestParamInfo<ZipCase>& info) { return std::string(info.param.name); });

// A container whose checksum does not match its bytes is refused on every
// device, which ends "FAILED" with the reason; nothing of it reaches the
// partition, and the images before it are in place.
TEST_F(DownloadDevsim, SparseImageWithAWrongChecksumFailsEachDevice) {
    std::string modem = pattern(0x20000, 2);
    std::string expanded;
    std::string data = sparse_test::good_image(expanded);
    data[28 + 12 + 5] ^= 1;
    auto finals = download(modem_then_data(modem, data), {"--count", "2"}, 2);
    ASSERT_EQ(finals, (std::vector<std::string>{"FAILED", "FAILED"}));
    sim_.stop();
    EXPECT_EQ(logs_containing("error: cannot sparse read file"), 2u);
    for (int i = 0; i < 2; ++i) {
        std::string external = recorded_flash(i, "external");
        std::string internal = recorded_flash(i, "internal");
        EXPECT_TRUE(external.substr(0x100000, modem.size()) == modem) << i;
        EXPECT_EQ(internal.find(data.substr(0, 28)), std::string::npos) << "the container's header was flashed";
    }
}

// A container whose blocks do not fit one piece of a device's download limit
// (legal, but below one block and a piece's headers) fails the devices of
// that limit before the sparse library is asked to cut it, which would never
// finish; a device with a larger limit gets the same image, and the stop ends.
TEST_F(DownloadDevsim, SparseBlocksBeyondADevicesLimitFailOnlyItsDevices) {
    using namespace sparse_test;
    Header bigBlocks;
    bigBlocks.blockSize = 0x10000;
    std::string raw = pattern(2 * 0x10000, 11);
    std::string data = container(bigBlocks, {{kRaw, 2, raw}, {kDontCare, 1, ""}});
    std::string modem = pattern(0x20000, 12);
    ASSERT_TRUE(start_two_kinds({"--max-download-size", "65600"}, 2, {}, 1));
    std::string pkg = dir_.file("pkg.zip");
    ASSERT_TRUE(write_zip(pkg, modem_then_data(modem, data)));
    RedirectedStdio io;
    auto finals = download_package(pkg, sim_.ports_dir(), 3);
    io.restore();
    EXPECT_EQ(io.err(), "");
    print_logs_unless(finals == std::vector<std::string>{"FAILED", "FAILED", "SUCCEEDED"});
    ASSERT_EQ(finals, (std::vector<std::string>{"FAILED", "FAILED", "SUCCEEDED"}));
    EXPECT_EQ(logs_containing("sparse image 'data.img' refused: its blocks of 65536 bytes need pieces of at least "
                              "65604 bytes with their headers, more than the device's limit of 65600"),
              2u);
    host_.download_stop();
    ASSERT_TRUE(host_.wait_event(3, 10000)) << "the stop did not end";
    sim_.stop();
    other_.stop();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(recorded(i, 2, "flash.external.bin").substr(0x100000, modem.size()) == modem) << i;
        bool flashed = recorded(i, 2, "flash.internal.bin").substr(0, raw.size()) == raw;
        EXPECT_EQ(flashed, i == 2) << i;
    }
}

// Containers the sparse library would take wrongly or not at all, and a plain
// image that it cuts, at a small but legal limit, into a piece it cannot write
// itself: each device fails with a line saying what is wrong, the library
// prints nothing of its own, nothing of the image reaches the partition and
// the image before it is in place.
struct SparseCase {
    const char* name;
    std::string data;
    std::vector<std::string> simArgs;
    const char* line;
};

void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }

class DownloadSparseRefusal : public DownloadDevsim, public ::testing::WithParamInterface<SparseCase> {};

TEST_P(DownloadSparseRefusal, FailsEachDeviceWithItsLine) {
    const SparseCase& c = GetParam();
    std::string modem = pattern(0x20000, 13);
    RedirectedStdio io;
    auto finals = download(modem_then_data(modem, c.data), c.simArgs, 2);
    io.restore();
    EXPECT_EQ(io.err(), "");
    print_logs_unless(finals == std::vector<std::string>{"FAILED", "FAILED"});
    ASSERT_EQ(finals, (std::vector<std::string>{"FAILED", "FAILED"}));
    EXPECT_EQ(logs_containing(c.line), 2u) << c.line;
    EXPECT_EQ(logs_containing("Sending sparse 'data'"), 0u);
    sim_.stop();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(recorded_flash(i, "external").substr(0x100000, modem.size()) == modem) << i;
        std::string internal = recorded_flash(i, "internal");
        EXPECT_EQ(internal.find_first_not_of('\xff'), std::string::npos) << i << ": the partition was written";
    }
}

// Blocks of 4096 bytes by kind: 0 zeros, 1 noise, 2 a repeated pattern, 3 erased.
std::string plain_blocks(const std::string& kinds) {
    std::string out;
    uint32_t x = 7;
    for (char kind : kinds) {
        std::string block(4096, '\0');
        for (size_t i = 0; i < block.size(); ++i) {
            x = x * 1664525u + 1013904223u;
            if (kind == '1') block[i] = char(x >> 24);
            if (kind == '2') block[i] = char(i % 4 + 1);
            if (kind == '3') block[i] = '\xff';
        }
        out += block;
    }
    return out;
}

std::vector<SparseCase> sparse_cases() {
    using namespace sparse_test;
    std::string raw = pattern_blocks(1, 1);
    Header moreBlocks, twoGiBBlock;
    moreBlocks.totalBlocks = 5;
    twoGiBBlock.blockSize = 0x80000000u;
    const std::vector<std::string> count2{"--count", "2"};
    return {
        {"EmptyDataChunk", container({}, {{kRaw, 1, raw}, {kRaw, 0, ""}, {kRaw, 1, raw}, {kDontCare, 2, ""}}), count2,
         "sparse image 'data.img' refused: chunk 1: covers no blocks"},
        {"FewerBlocksThanDeclared", container(moreBlocks, {{kRaw, 1, raw}}), count2,
         "sparse image 'data.img' refused: its chunks cover 1 blocks where its header declares 5"},
        {"BlockSizeOf2GiB", container(twoGiBBlock, {{kDontCare, 1, ""}}), count2,
         "sparse image 'data.img' refused: block size 2147483648, 2 GiB or more"},
        {"PlainImageCutIntoAPieceTheLibraryCannotWrite", plain_blocks("211001302022002333032221"),
         {"--count", "2", "--max-download-size", "4268"},
         "image 'data.img': the sparse library cut piece 4 of 5 at the limit of 4268 bytes and cannot write it"},
    };
}

INSTANTIATE_TEST_SUITE_P(Sparse, DownloadSparseRefusal, ::testing::ValuesIn(sparse_cases()),
                         [](const ::testing::TestParamInfo<SparseCase>& info) { return std::string(info.param.name); });

// A plain image one byte larger than its partition is refused on each device
// before any of it is sent: the device ends "FAILED" with the reason, the
// partition and what follows it hold none of it, the image before it is in place.
TEST_F(DownloadDevsim, PlainImageLargerThanItsPartitionFailsEachDevice) {
    std::string modem = pattern(0x20000, 4);
    std::string data = pattern(0x200001, 6);  // "data" holds 0x200000
    auto finals = download(modem_then_data(modem, data), {"--count", "2"}, 2);
    ASSERT_EQ(finals, (std::vector<std::string>{"FAILED", "FAILED"}));
    sim_.stop();
    EXPECT_EQ(logs_containing("image 'data.img' refused: it takes 2101248 bytes (its 2097153 rounded up to whole "
                              "4096-byte blocks), more than the 2097152 its target holds"),
              2u);
    EXPECT_EQ(logs_containing(std::string("cannot load 'data.img': ") + strerror(EFBIG)), 2u);
    EXPECT_EQ(logs_containing("Sending sparse 'data'"), 0u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(recorded_flash(i, "external").substr(0x100000, modem.size()) == modem) << i;
        EXPECT_EQ(recorded_flash(i, "internal").find(data.substr(0, 4096)), std::string::npos) << i;
    }
}

// The package's file changes while devices are flashed from it, once the
// first image is on its way (the second is extracted after it): rewritten in
// place with other images, as `cp` over it does, truncated, or replaced by a
// rename. The host goes on, and every device gets the images of the package
// that was opened, all of them.
struct ChangeCase {
    const char* name;
    bool (*change)(const std::string& pkg, const std::string& other);
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class DownloadPackageChange : public DownloadDevsim, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(DownloadPackageChange, DevicesGetThePackageThatWasOpened) {
    const std::string modem = pattern(0x20000, 11), data = pattern(0x10000, 12);
    std::string pkg = dir_.file("pkg.zip"), other = dir_.file("other.zip");
    ASSERT_TRUE(write_zip(pkg, modem_then_data(modem, data)));
    ASSERT_TRUE(write_zip(other, modem_then_data(pattern(0x20000, 21), pattern(0x10000, 22))));
    ASSERT_TRUE(sim_.start({"--count", "2", "--line-rate", "100000"}, 2));
    bool changed = false;
    auto finals = download_package(pkg, sim_.ports_dir(), 2, kStart, false, [&] {
        bool sending = host_.wait_for(
            [](const HostEvent& e) { return e.number() == 0 && e.message().find("extracting modem.img") != std::string::npos; },
            60000);
        if (sending) changed = GetParam().change(pkg, other);
    });
    print_logs_unless(finals == std::vector<std::string>{"SUCCEEDED", "SUCCEEDED"});
    ASSERT_TRUE(changed);
    ASSERT_EQ(finals, (std::vector<std::string>{"SUCCEEDED", "SUCCEEDED"}));
    // Said at most once, and only if the second image was extracted after
    // the change (a busy machine may have it earlier).
    EXPECT_LE(logs_containing("changed after it was opened: devices get the package as it was opened"), 1u);
    sim_.stop();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(recorded_flash(i, "external").substr(0x100000, modem.size()) == modem) << i;
        EXPECT_TRUE(recorded_flash(i, "internal").substr(0, data.size()) == data) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    File, DownloadPackageChange,
    ::testing::Values(ChangeCase{"RewrittenInPlace",
                                 [](const std::string& p, const std::string& o) {
                                     return overwrite_in_place(p, read_file(o));
                                 }},
                      ChangeCase{"Truncated",
                                 [](const std::string& p, const std::string&) { return truncate(p.c_str(), 0) == 0; }},
                      ChangeCase{"ReplacedByARename",
                                 [](const std::string& p, const std::string& o) {
                                     return rename(o.c_str(), p.c_str()) == 0;
                                 }}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A package whose members carry zip64 sizes in their local headers, as other
// zip writers make them, flashes every device with its images.
class DownloadZip64Local : public DownloadDevsim, public ::testing::WithParamInterface<const char*> {};

TEST_P(DownloadZip64Local, FlashesTheImages) {
    const std::string modem = pattern(0x30000 + 100, 31), data = pattern(0x1A0000, 32);
    auto items = modem_then_data(modem, data);
    items[2].stored = true;  // modem.img
    std::string pkg = dir_.file("pkg.zip");
    if (!write_zip64_local(pkg, items, GetParam())) GTEST_SKIP() << "python3 cannot write the archive";
    ASSERT_TRUE(sim_.start({"--count", "2", "--max-download-size", "1048576"}, 2));
    auto finals = download_package(pkg, sim_.ports_dir(), 2);
    print_logs_unless(finals == std::vector<std::string>{"SUCCEEDED", "SUCCEEDED"});
    ASSERT_EQ(finals, (std::vector<std::string>{"SUCCEEDED", "SUCCEEDED"}));
    sim_.stop();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(recorded_flash(i, "external").substr(0x100000, modem.size()) == modem) << i;
        EXPECT_TRUE(recorded_flash(i, "internal").substr(0, data.size()) == data) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Zip64, DownloadZip64Local, ::testing::Values("header", "stream"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
