// Command 8 in the middle of a download against simulated devices: the stop
// it asks for has ended when it answers, so a load, init and start right
// after it start the download again.
#include <algorithm>

#include <gtest/gtest.h>

#include "fleet.h"
#include "test_env.h"

using namespace dltest;

namespace {

const std::string kStart = hex(R"({"baudRate": 115200, "usbAutoEnable": true})");

// Where the `n`th answer record ("result" or "error") starts, npos before it.
size_t answer_at(const std::string& s, size_t n) {
    size_t seen = 0;
    for (size_t p = 0; (p = s.find('\xFF', p)) != std::string::npos; ++p)
        if ((s.compare(p + 1, 6, "result") == 0 || s.compare(p + 1, 5, "error") == 0) && ++seen == n) return p;
    return std::string::npos;
}

}  // namespace

TEST(Unload, MidDownloadItWaitsForTheStopAndALaterStartRuns) {
    const int kDevices = 4;
    const std::string image = fleet::image_pattern(96 * 1024, 7);
    fleet::Fleet sims;
    // A slow line keeps the download running when the unload comes.
    ASSERT_TRUE(sims.start_for_image(kDevices, image, {"--line-rate", "40000", "--exit-when-done"}));
    const std::string init = hex("{\"path\": \"" + sims.package() + "\"}");

    DownloadProcess p(DOWNLOAD_EXE, clean_env({"KELVO_VIRTUAL_PORTS=" + sims.ports_dir()}));
    p.send("2\n6,0," + init + "\n6,1," + kStart + "\n");
    ASSERT_TRUE(p.wait_err([](const std::string& s) { return s.find("\"RUNNING\"") != std::string::npos; }, 20000))
        << p.err();
    p.send("8\n");
    ASSERT_TRUE(p.wait_err([](const std::string& s) { return answer_at(s, 4) != std::string::npos; }, 40000));
    std::string s = p.err();
    // The stop's event was relayed before the unload answered.
    size_t stopped = s.find("\"event\" : 3");
    ASSERT_NE(stopped, std::string::npos) << "no stop event before the answer";
    EXPECT_LT(stopped, answer_at(s, 4));

    // The engine takes the new start and wakes every device again. (Whether
    // a device cut off in its data phase answers is the device's affair.)
    const size_t reload = s.size();
    p.send("2\n6,0," + init + "\n6,1," + kStart + "\n");
    ASSERT_TRUE(p.wait_err(
        [&](const std::string& t) { return count_of(t, "fired successfully", reload) >= size_t(kDevices); }, 30000))
        << p.err().substr(reload);
    EXPECT_EQ(count_of(p.err(), "started failed", reload), 0u);
    EXPECT_EQ(count_of(p.err(), "release package not opened", reload), 0u);
    p.send("8\n0\n");
    EXPECT_EQ(p.wait_exit(40000), 0);
}

// A start and the unload in one write: the unload's stop applies to the start,
// so nothing is programmed, and the unload answers after the stop's closing
// step (the empty document: nothing ran) with nothing relayed after it.
TEST(Unload, RightBehindAStartItStopsThatStartAndAnswersLast) {
    const int kDevices = 2;
    const std::string image = fleet::image_pattern(32 * 1024, 11);
    fleet::Fleet sims;
    ASSERT_TRUE(sims.start_for_image(kDevices, image));
    const std::string init = hex("{\"path\": \"" + sims.package() + "\"}");

    DownloadProcess p(DOWNLOAD_EXE, clean_env({"KELVO_VIRTUAL_PORTS=" + sims.ports_dir()}));
    p.send("2\n6,0," + init + "\n");
    ASSERT_TRUE(p.wait_err([](const std::string& s) { return s.find("\"event\" : 1") != std::string::npos; }))
        << p.err();
    p.send("6,1," + kStart + "\n8\n");
    ASSERT_TRUE(p.wait_err([](const std::string& s) { return answer_at(s, 4) != std::string::npos; }, 40000));
    // A new init's event 1 comes after the dropped start's job has ended.
    const size_t unloaded = answer_at(p.err(), 4);
    p.send("2\n6,0," + init + "\n");
    ASSERT_TRUE(p.wait_err(
        [&](const std::string& t) { return t.find("\"event\" : 1", unloaded) != std::string::npos; }, 20000));
    std::string s = p.err();
    // Mostly the stop comes while the start's job is still queued or running:
    // nothing starts and the closing step is the empty document. A loaded host
    // may be slow enough between the two lines for the start to have started
    // the engine (its event 2 relayed behind the answer); then the stop ends
    // that run and its event 3 is the closing step. Either way the closing
    // step comes before the answer and nothing of the start after it.
    size_t idle = s.find("QUR5201\xFDnull\r\n"), ran = s.find("\"event\" : 3");
    size_t closing = std::min(idle, ran);
    ASSERT_NE(closing, std::string::npos) << "no closing step";
    EXPECT_LT(closing, unloaded);
    for (const char* late : {"\"event\" : 2", "\"event\" : 3", "\"event\" : 5", "\"event\" : 6",
                             "QUR5201\xFDnull\r\n"})
        EXPECT_EQ(s.find(late, unloaded), std::string::npos) << late;
    const bool started = ran < idle;
    if (!started) {
        EXPECT_EQ(s.find("\"event\" : 2"), std::string::npos);
        EXPECT_EQ(s.find("connecting to serial device"), std::string::npos);
    }
    p.send("8\n0\n");
    EXPECT_EQ(p.wait_exit(40000), 0);
    sims.stop();
    if (started) return;
    for (int i = 0; i < kDevices; ++i)
        for (const auto& v : devsim::read_json_lines(sims.record_dir(0) + "/device-" + std::to_string(i) + ".jsonl"))
            EXPECT_NE(v["kind"].asString(), "hello") << i;
}
