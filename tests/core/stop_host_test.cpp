// A stop against the starts posted before it, through the built library with
// simulated devices: the host's last word decides whether devices are
// programmed, whatever the engine was still doing when the stop came.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_host.h"
#include "fleet.h"

namespace {

const char* const kStart = R"({"baudRate": 115200, "usbAutoEnable": true})";

bool is_closing(const HostEvent& e) { return e.text == "null\n" || e.number() == 3; }

class StopHost : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = fleet::image_pattern(64 * 1024, 3);
        host_.clear();
    }

    bool start_sims(int count, const std::vector<std::string>& extra = {}) {
        if (!sims_.start_for_image(count, image_, extra)) return false;
        setenv("KELVO_VIRTUAL_PORTS", sims_.ports_dir().c_str(), 1);
        pkg_ = sims_.package();
        return true;
    }

    std::string init_text(const std::string& path) { return "{\"path\": \"" + path + "\"}"; }

    size_t count(const std::function<bool(const HostEvent&)>& pred) {
        auto ev = host_.events();
        return size_t(std::count_if(ev.begin(), ev.end(), pred));
    }

    // Index of the first event that satisfies `pred`, or -1.
    long index_of(const std::function<bool(const HostEvent&)>& pred) {
        auto ev = host_.events();
        for (size_t i = 0; i < ev.size(); ++i)
            if (pred(ev[i])) return long(i);
        return -1;
    }

    // Polls `cond` (which reads the events itself) until it holds.
    bool wait_until(const std::function<bool()>& cond, int ms) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
            if (cond()) return true;
        return cond();
    }

    // Package jobs run in the order they were posted: the event 1 of an init
    // posted now comes after every start job posted before it has ended.
    // `pending` inits were posted before it and may not have answered yet.
    bool barrier(size_t pending = 0) {
        auto inits = [&] { return count([](const HostEvent& e) { return e.number() == 1; }); };
        size_t before = inits();
        host_.download_init(init_text(pkg_).c_str());
        return wait_until([&] { return inits() > before + pending; }, 10000);
    }

    size_t recorded(int device, const std::string& kind) {
        size_t n = 0;
        for (const auto& v : devsim::read_json_lines(sims_.record_dir(0) + "/device-" + std::to_string(device) +
                                                    ".jsonl"))
            n += v["kind"].asString() == kind;
        return n;
    }

    EngineHost& host_ = EngineHost::instance();
    fleet::Fleet sims_;
    std::string image_, pkg_;
};

TEST_F(StopHost, AStopDropsEveryStartPostedBeforeIt) {
    const int kDevices = 2;
    ASSERT_TRUE(start_sims(kDevices));
    host_.start();
    ASSERT_TRUE(barrier());

    // A start whose job is running when the stop comes, and one still queued
    // behind an init.
    struct Round {
        const char* name;
        bool initFirst;
    } rounds[] = {{"start, stop", false}, {"init, start, stop", true}, {"start, stop again", false}};
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.name);
        host_.clear();
        if (r.initFirst) host_.download_init(init_text(pkg_).c_str());
        host_.download_start(kStart);
        host_.download_stop();
        ASSERT_TRUE(barrier(r.initFirst ? 1 : 0));
        EXPECT_EQ(count([](const HostEvent& e) { return e.number() == 2; }), 0u);
        EXPECT_EQ(count(is_closing), 1u);
        // The closing step is the last word on the start: only the inits'
        // events 1 may follow it.
        long closing = index_of(is_closing);
        ASSERT_GE(closing, 0);
        auto ev = host_.events();
        std::vector<int> after;
        for (size_t i = size_t(closing) + 1; i < ev.size(); ++i)
            if (ev[i].number() != 0) after.push_back(ev[i].number());
        EXPECT_EQ(std::count(after.begin(), after.end(), 1), long(after.size())) << ::testing::PrintToString(after);
        EXPECT_FALSE(after.empty());
        EXPECT_EQ(count([](const HostEvent& e) {
                      return e.number() == 0 && e.message().rfind("connecting to serial device", 0) == 0;
                  }),
                  0u);
        EXPECT_TRUE(host_.wait_log("kelvo download engine not started: stopped before it started.\n"));
    }

    // The dropped starts left nothing behind: the next start programs every
    // device, once.
    host_.clear();
    host_.download_start(kStart);
    ASSERT_TRUE(host_.wait_event(2));
    for (int i = 0; i < kDevices; ++i)
        EXPECT_TRUE(host_.wait_for(
            [&](const HostEvent& e) {
                return e.number() == 6 && e.json["locationInfo"].asString() == sims_.location(i) &&
                       e.json["status"].asString() == "SUCCEEDED";
            },
            30000))
            << sims_.location(i);
    host_.download_stop();
    ASSERT_TRUE(host_.wait_event(3, 10000));
    sims_.stop();
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(recorded(i, "hello"), 1u) << i;
        EXPECT_EQ(sims_.verified_bytes(i, image_), image_.size()) << i;
    }
}

// While devices download, an init leaves the package alone and says why: a
// host tells it apart from a package that cannot be read.
TEST_F(StopHost, AnInitWhileDevicesDownloadIsRefusedAsSuch) {
    ASSERT_TRUE(start_sims(1, {"--line-rate", "20000"}));
    host_.start();
    ASSERT_TRUE(barrier());
    host_.download_start(kStart);
    ASSERT_TRUE(host_.wait_for([](const HostEvent& e) {
        return e.number() == 6 && e.json["status"].asString() == "RUNNING";
    }, 20000));

    host_.clear();
    ASSERT_TRUE(barrier());
    HostEvent refused;
    ASSERT_TRUE(host_.wait_event(1, 5000, &refused));
    EXPECT_EQ(refused.text, "{\n   \"error\" : \"download engine is running\",\n   \"event\" : 1\n}\n");
    EXPECT_TRUE(host_.wait_log("download engine is running, release package not opened\n"));

    host_.download_stop();
    ASSERT_TRUE(host_.wait_event(3, 20000));
    // Idle again, the same package opens, and one that cannot be read is
    // still the bare event.
    host_.clear();
    ASSERT_TRUE(barrier());
    ASSERT_TRUE(host_.wait_event(1, 5000, &refused));
    EXPECT_TRUE(refused.json.isMember("commands"));
    EXPECT_FALSE(refused.json.isMember("error"));
    host_.clear();
    host_.download_init(init_text(sims_.root() + "/missing.zip").c_str());
    ASSERT_TRUE(host_.wait_event(1, 5000, &refused));
    EXPECT_EQ(refused.text, "{\n   \"event\" : 1\n}\n");
}

}  // namespace
