// A device that goes and comes back at its location while its old port is
// still closing, through the built library with simulated devices, round
// after round: the record follows it to its new port every time.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "engine_host.h"
#include "fleet.h"
#include "pty_port.h"

namespace {

const unsigned kVid = 0x2ECC;
const char* const kBoot = "Ovix Usb Boot Port";
const char* const kLocation = "7-1.2";

class ReturnHost : public ::testing::Test {
protected:
    void SetUp() override {
        host_.clear();
        setenv("KELVO_VIRTUAL_PORTS", ports_.dir().c_str(), 1);
    }

    // The simulator's devices, by index; their port files stay in its own
    // directory, and the test shows the engine one of them at a time, always
    // at the same location.
    std::vector<std::string> start_sims(int count) {
        image_ = fleet::image_pattern(4096, 5);
        if (!sims_.start_for_image(count, image_)) return {};
        pkg_ = sims_.package();
        std::map<int, std::string> byIndex;
        DIR* d = opendir(sims_.ports_dir().c_str());
        if (!d) return {};
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            size_t dash = name.rfind('-'), dot = name.rfind(".json");
            if (dash == std::string::npos || dot == std::string::npos || dot < dash) continue;
            Json::Value port;
            std::ifstream in(sims_.ports_dir() + "/" + name);
            in >> port;
            byIndex[std::stoi(name.substr(dash + 1, dot - dash - 1))] = port["path"].asString();
        }
        closedir(d);
        std::vector<std::string> paths;
        for (auto& kv : byIndex) paths.push_back(kv.second);
        return paths;
    }

    void publish(const std::string& path) {
        ports_.publish("dev.json", port_json(path, kVid, 0x3017, kBoot, kLocation));
    }

    // The port file now names `path`: its removal and the new port's arrival
    // come in one notification batch, as a glitch on a hub gives them.
    bool swap_port(const std::string& path) {
        std::string tmp = ports_.dir() + "/.dev.json.tmp", file = ports_.dir() + "/dev.json";
        std::ofstream(tmp) << Json::FastWriter().write(port_json(path, kVid, 0x3017, kBoot, kLocation));
        bool ok = syscall(SYS_renameat2, AT_FDCWD, file.c_str(), AT_FDCWD, tmp.c_str(), RENAME_EXCHANGE) == 0;
        unlink(tmp.c_str());
        return ok;
    }

    bool wait_status(const std::string& path, const std::string& status, int ms = 20000) {
        return host_.wait_for(
            [&](const HostEvent& e) {
                return e.number() == 6 && e.json["path"].asString() == path && e.json["status"].asString() == status;
            },
            ms);
    }

    size_t count_offline() {
        size_t n = 0;
        for (const auto& e : host_.events()) n += e.number() == 6 && e.json["status"].asString() == "OFFLINE";
        return n;
    }

    void enable(const std::string& path) { host_.enable_device(("{\"path\": \"" + path + "\"}").c_str()); }

    // Each round: the device on port k has succeeded; its port goes and the
    // device comes back on port k+1 in one step, so the return is taken while
    // the old port's close is under way.
    void run_rounds(bool enableOnce, int rounds) {
        std::vector<std::string> paths = start_sims(rounds + 1);
        ASSERT_EQ(paths.size(), size_t(rounds + 1));
        host_.start();
        Json::Value init;
        init["path"] = pkg_;
        host_.download_init(Json::FastWriter().write(init).c_str());
        ASSERT_TRUE(host_.wait_event(1));
        std::string start = std::string(R"({"baudRate": 115200, "usbAutoEnable": true, "enableOnce": )") +
                            (enableOnce ? "true" : "false") + "}";
        ASSERT_EQ(host_.download_start(start.c_str()), 0);
        ASSERT_TRUE(host_.wait_event(2));
        ASSERT_TRUE(ports_.wait_watched());
        publish(paths[0]);
        if (enableOnce) {
            ASSERT_TRUE(host_.wait_log("<" + paths[0] + "> new device arrived.\n"));
            enable(paths[0]);
        }
        for (int k = 0; k < rounds; ++k) {
            SCOPED_TRACE("round " + std::to_string(k));
            const std::string& old = paths[size_t(k)];
            const std::string& back = paths[size_t(k) + 1];
            ASSERT_TRUE(wait_status(old, "SUCCEEDED"));
            size_t offline = count_offline();
            ASSERT_TRUE(swap_port(back));
            ASSERT_TRUE(host_.wait_log("disconnected from serial device <" + old + "> successfully!\n")) << [&] { std::string all; for (auto& l : host_.logs()) all += l; return all; }();
            if (enableOnce) {
                ASSERT_TRUE(wait_status(back, "ONLINE"));
                enable(back);
            }
            ASSERT_TRUE(wait_status(back, "SUCCEEDED")) << "lost on its return";
            // Taken before the old port had closed, it never went offline.
            caught += count_offline() == offline;
        }
        printf("returns taken while the old port was closing: %d of %d\n", caught, rounds);
        host_.download_stop();
        EXPECT_TRUE(host_.wait_event(3, 10000));
        sims_.stop();
        for (int i = 0; i <= rounds; ++i)
            EXPECT_EQ(sims_.verified_bytes(i, image_), image_.size()) << "device " << i;
    }

    EngineHost& host_ = EngineHost::instance();
    VirtualPortDir ports_;
    fleet::Fleet sims_;
    std::string image_, pkg_;
    int caught = 0;
};

TEST_F(ReturnHost, AReturnWhileTheOldPortClosesReconnects) { run_rounds(false, 12); }

TEST_F(ReturnHost, AReturnWhileTheOldPortClosesStaysOnlineForTheHost) { run_rounds(true, 12); }

}  // namespace
