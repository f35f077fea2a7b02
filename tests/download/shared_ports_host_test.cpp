// Two stations started on the same simulated ports: one port, one engine. The
// station that opened a port first programs its device undisturbed; the other
// is told the port is in use and leaves the device alone.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>

#include "fleet.h"
#include "test_env.h"

using namespace dltest;

namespace {

const std::string kStart = hex(R"({"baudRate": 115200, "usbAutoEnable": true})");

std::vector<std::string> port_paths(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        Json::Value port;
        std::ifstream(dir + "/" + name) >> port;
        out.push_back(port["path"].asString());
    }
    closedir(d);
    return out;
}

}  // namespace

TEST(SharedPorts, TheSecondStationFindsEveryPortInUseAndTheFirstProgramsThem) {
    const int kDevices = 2;
    const std::string image = fleet::image_pattern(96 * 1024, 9);
    fleet::Fleet sims;
    // A slow line keeps the first station's download running while the
    // second one starts.
    ASSERT_TRUE(sims.start_for_image(kDevices, image, {"--line-rate", "40000"}));
    const std::string init = hex("{\"path\": \"" + sims.package() + "\"}");
    const std::vector<std::string> paths = port_paths(sims.ports_dir());
    ASSERT_EQ(paths.size(), size_t(kDevices));
    const std::vector<std::string> env = clean_env({"KELVO_VIRTUAL_PORTS=" + sims.ports_dir()});

    DownloadProcess first(DOWNLOAD_EXE, env);
    first.send("2\n6,0," + init + "\n6,1," + kStart + "\n");
    ASSERT_TRUE(first.wait_err([&](const std::string& s) { return count_of(s, "\"RUNNING\"") >= size_t(kDevices); },
                               20000))
        << first.err();

    DownloadProcess second(DOWNLOAD_EXE, env);
    second.send("2\n6,0," + init + "\n6,1," + kStart + "\n");
    for (const std::string& path : paths)
        EXPECT_TRUE(second.wait_err([&](const std::string& s) {
            return s.find("Opening " + path + ": Access denied, the port is in use\\n\"") != std::string::npos;
        }))
            << path << "\n" << second.err();

    ASSERT_TRUE(first.wait_err(
        [&](const std::string& s) { return count_of(s, "\"SUCCEEDED\"") >= size_t(kDevices); }, 60000))
        << first.err();
    EXPECT_EQ(count_of(first.err(), "\"FAILED\""), 0u);
    EXPECT_EQ(count_of(first.err(), "in use"), 0u);
    // The second station's devices stay where a failed open leaves them.
    std::string s = second.err();
    EXPECT_EQ(count_of(s, "connected to serial device"), 0u);
    for (const char* status : {"\"RUNNING\"", "\"SUCCEEDED\"", "\"FAILED\""}) EXPECT_EQ(count_of(s, status), 0u);
    EXPECT_GE(count_of(s, "\"CONNECTING\""), size_t(kDevices));

    first.send("8\n0\n");
    second.send("8\n0\n");
    EXPECT_EQ(first.wait_exit(40000), 0);
    EXPECT_EQ(second.wait_exit(40000), 0);
    sims.stop();
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(sims.verified_bytes(i, image), image.size()) << i;
        size_t hellos = 0;
        for (const auto& v : devsim::read_json_lines(sims.record_dir(0) + "/device-" + std::to_string(i) + ".jsonl"))
            hellos += v["kind"].asString() == "hello";
        EXPECT_EQ(hellos, 1u) << i;
    }
}
