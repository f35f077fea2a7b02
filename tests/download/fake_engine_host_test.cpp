// Command 6 against a stand-in engine: the events sent during the call follow
// its answer, none lost and in the engine's order; unbound functions answer 2,
// texts reach the engine decoded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "test_env.h"

using namespace dltest;

namespace {

struct FakeEngineProgram {
    TempDir dir;
    std::string exe = dir.add(DOWNLOAD_EXE);
    std::string engine = dir.add(FAKE_ENGINE_LIB, "libkelvo.so");
    std::string log = (dir.path() / "calls.log").string();
    std::string fifo = (dir.path() / "trigger").string();
    Fd trigger_end;

    // Read and write ends alike: writes never block and the stand-in's open
    // never waits for a writer.
    void make_trigger() {
        if (::mkfifo(fifo.c_str(), 0600) == 0) trigger_end.reset(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    }
    // The stand-in sends its "after the call" event now.
    bool trigger() {
        char byte = 1;
        return trigger_end.get() >= 0 && ::write(trigger_end.get(), &byte, 1) == 1;
    }

    std::vector<std::string> calls() const {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

const std::string kAfter = record("info", "QUR5201", {"after the call\r\n"});
const std::string kDuring = record("info", "QUR5201", {"during the call\r\n"});

}  // namespace

TEST(FakeEngine, EventsDuringTheCallFollowItsAnswerAndLaterOnesAreRelayed) {
    FakeEngineProgram prog;
    prog.make_trigger();
    DownloadProcess p(prog.exe, clean_env({"STANDIN_LOG=" + prog.log, "FAKE_ENGINE_TRIGGER=" + prog.fifo}));
    const std::string state2 = record("result", "0", {"2"});
    // The event sent inside the call comes right behind its answer; the
    // answer of the command after it shows that the window is closed, so
    // only then may the later event come.
    p.send("2\n6,0,\"7B7D\"\n1\n");
    ASSERT_TRUE(p.wait_err([&](const std::string& s) { return s.find(state2) != std::string::npos; }));
    ASSERT_TRUE(prog.trigger());
    ASSERT_TRUE(p.wait_err([](const std::string& s) { return s.find(kAfter) != std::string::npos; }));
    EXPECT_EQ(p.err(), result(0) + result(0) + kDuring + state2 + kAfter);

    p.send("6,1,7B7D\n6,2,414;\n1\n6,0\n1\n");
    ASSERT_TRUE(p.wait_err([&](const std::string& s) { return count_of(s, state2) == 3; }));
    ASSERT_TRUE(prog.trigger());
    ASSERT_TRUE(p.wait_err([](const std::string& s) { return count_of(s, kAfter) == 2; }));
    p.send("8\n6,2,7B7D\n1\n");
    // Eleven answers, the four relayed events and the stop's closing step.
    ASSERT_TRUE(p.wait_records(16));
    EXPECT_EQ(count_of(p.err(), result(0) + kDuring), 2u);
    std::vector<std::string> answers;
    for (const auto& r : p.records())
        if (r.key != "info") answers.push_back(r.bytes);
    EXPECT_EQ(answers, (std::vector<std::string>{
                           result(0), result(0), state2,
                           result(2),  // kelvo_download_start is not bound
                           result(0), state2, result(0), state2, result(0),
                           result(2), record("result", "0", {"0"})}));
    EXPECT_EQ(prog.calls(), (std::vector<std::string>{
                                "engine_init", "register_cb 1 1", "download_init [{}]",
                                "enable_device []", "engine_init", "register_cb 1 1",
                                "download_init []", "download_stop"}));
    p.close_input();
    EXPECT_EQ(p.wait_exit(5000), 0);
}

TEST(FakeEngine, RefusedCallsAnswerSixAndKeepTheState) {
    FakeEngineProgram prog;
    DownloadProcess p(prog.exe, clean_env({"STANDIN_LOG=" + prog.log, "FAKE_ENGINE_RESULT=-1"}));
    p.send("2\n6,0,7B7D\n6,2,7B7D\n1\n");
    ASSERT_TRUE(p.wait_err([](const std::string& s) { return count_of(s, "\xFFresult") == 4; }));
    std::vector<std::string> answers;
    for (const auto& r : p.records())
        if (r.key != "info") answers.push_back(r.bytes);
    EXPECT_EQ(answers, (std::vector<std::string>{result(0), result(6), result(6),
                                                 record("result", "0", {"0"})}));
}

// Inits back to back, each with events inside the call and more from a
// thread that races its answer: every event comes, in the order sent, and
// each after the answer of the call that sent it.
TEST(FakeEngine, NoEventOfBackToBackCallsIsLostOrOvertaken) {
    constexpr int kCalls = 200, kBurst = 5;
    FakeEngineProgram prog;
    DownloadProcess p(prog.exe, clean_env({"FAKE_ENGINE_BURST=" + std::to_string(kBurst)}));
    std::string lines = "2\n";
    for (int i = 0; i < kCalls; ++i) lines += "6,0,7B7D\n";
    p.send(lines);
    const size_t total = 2 * kCalls * kBurst;
    ASSERT_TRUE(p.wait_err([&](const std::string& s) { return count_of(s, "burst ") >= total; }, 60000))
        << count_of(p.err(), "burst ") << " of " << total << " events";
    int answers = 0;
    unsigned next = 0;
    for (const auto& r : p.records()) {
        ASSERT_NE(r.key, "malformed") << r.value;
        if (r.key != "info") {
            EXPECT_EQ(r.bytes, result(0));
            ++answers;
            continue;
        }
        unsigned k = 0, call = 0;
        if (r.fields.size() != 1 || sscanf(r.fields[0].c_str(), "burst %u call %u", &k, &call) != 2) continue;
        EXPECT_EQ(k, next) << "event " << next << " lost or overtaken";
        next = k + 1;
        // Answer 1 is the load's; answer call + 2 is that init's.
        EXPECT_GE(answers, int(call) + 2) << "event " << k << " came before its call's answer";
    }
    EXPECT_EQ(next, total);
    EXPECT_EQ(answers, kCalls + 1);
}
