// The engine, loaded by name, against simulated boot-ROM devices: what the
// simulator publishes is what a station's hub would show the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine_host.h"
#include "package_fixture.h"
#include "sim_host.h"

using devsim::SimProcess;

namespace {

// Each test starts its own simulator through sim_, but all tests share the single EngineHost
// instance that host_ refers to.
class DevsimEngine : public ::testing::Test {
protected:
    // The simulator's ports become the engine's whole port list.
    bool start_sim(const std::vector<std::string>& args, int count) {
        if (!sim_.start(args, count)) return false;
        // The variable is overwritten on each call (third argument 1), so it always names this
        // test's ports directory. The tests set it before calling host_.start().
        setenv("KELVO_VIRTUAL_PORTS", sim_.ports_dir().c_str(), 1);
        return true;
    }

    std::set<std::string> sim_paths() {
        std::set<std::string> out;
        // Takes the paths from the port files the simulator published; the engine's listed ports
        // are compared against this set.
        for (const auto& p : sim_.ports()) out.insert(p["path"].asString());
        return out;
    }

    // Keeps the JSON of the host's events that carry the given number.
    std::vector<Json::Value> events(int number) {
        std::vector<Json::Value> out;
        for (const auto& e : host_.events())
            if (e.number() == number) out.push_back(e.json);
        return out;
    }

    size_t log_count(const std::string& line) {
        auto logs = host_.logs();
        // Counts exact matches of a whole log line, with its trailing newline included.
        return size_t(std::count(logs.begin(), logs.end(), line));
    }

    // Polls every 10 ms for up to ms milliseconds. The event list is re-read on each pass, so
    // events that arrive after the call still count.
    bool wait_count(int number, size_t count, int ms = 5000) {
        for (int waited = 0; waited < ms; waited += 10) {
            if (events(number).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The production lines the simulator recorded, per device file.
    size_t recorded(const std::string& kind) {
        // Sums matching lines over the record files device-0 to device-7. The simulator writes
        // those files only when it stops, so callers stop it first.
        size_t n = 0;
        for (int i = 0; i < 8; ++i)
            for (const auto& v : devsim::read_json_lines(sim_.record_dir() + "/device-" + std::to_string(i) + ".jsonl"))
                if (v["kind"].asString() == kind) ++n;
        return n;
    }

    EngineHost& host_ = EngineHost::instance();
    SimProcess sim_;
};

TEST_F(DevsimEngine, DownloadStartListsEverySimulatedDevice) {
    // With four devices under the location prefix "hub", the simulator publishes the locations
    // hub.0 to hub.3, which are checked below.
    ASSERT_TRUE(start_sim({"--count", "4", "--location", "hub"}, 4));
    auto expected = sim_paths();
    ASSERT_EQ(expected.size(), 4u);

    host_.start();
    TempDir pkgdir;
    std::string pkg = pkgdir.file("pkg.zip");
    ASSERT_TRUE(write_zip(pkg, sample_items()));
    Json::Value init;
    init["path"] = pkg;
    ASSERT_EQ(host_.download_init(Json::FastWriter().write(init).c_str()), 0);
    ASSERT_TRUE(host_.wait_event(1));
    ASSERT_EQ(host_.download_start(R"({"baudRate": 115200})"), 0);
    ASSERT_TRUE(host_.wait_event(2));
    // Waits for at least four events numbered 5, then settles the host before the exact count is
    // asserted.
    ASSERT_TRUE(wait_count(5, 4));
    host_.settle();

    auto listed = events(5);
    ASSERT_EQ(listed.size(), 4u);
    std::set<std::string> paths, locations;
    for (const auto& e : listed) {
        paths.insert(e["path"].asString());
        locations.insert(e["locationInfo"].asString());
        EXPECT_EQ(e["status"].asString(), "ONLINE");
        EXPECT_EQ(e["vendorId"].asUInt(), 0x2ECCu);
        EXPECT_EQ(e["productId"].asUInt(), 0x3017u);
        // Each arriving path must appear in the log exactly once.
        EXPECT_EQ(log_count("<" + e["path"].asString() + "> new device arrived.\n"), 1u);
    }
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(locations, (std::set<std::string>{"hub.0", "hub.1", "hub.2", "hub.3"}));

    host_.download_stop();
    EXPECT_TRUE(host_.wait_event(3));
}

TEST_F(DevsimEngine, ProductionModeLogsEveryDevicesAnswer) {
    // A distinctive production answer makes the per-path log lines checked below unambiguous.
    ASSERT_TRUE(start_sim({"--count", "3", "--prod-answer", "SN=0042"}, 3));
    auto expected = sim_paths();
    ASSERT_EQ(expected.size(), 3u);

    host_.start();
    ASSERT_EQ(host_.prodmode_start(), 0);
    ASSERT_TRUE(host_.wait_event(9));
    for (const auto& path : expected)
        EXPECT_TRUE(host_.wait_log("received ack from <" + path + ">: SN=0042\n")) << path;
    host_.settle();
    for (const auto& path : expected) {
        EXPECT_EQ(log_count("received ack from <" + path + ">: SN=0042\n"), 1u) << path;
        EXPECT_EQ(log_count("sending production command to serial device <" + path + ">...\n"), 1u) << path;
    }

    ASSERT_EQ(host_.prodmode_stop(), 0);
    EXPECT_TRUE(host_.wait_event(10));
    // Each device saw the command exactly once and nothing it took for a wake-up.
    sim_.stop();
    EXPECT_EQ(recorded("production"), 3u);
    EXPECT_EQ(recorded("wake"), 0u);
}

}  // namespace
