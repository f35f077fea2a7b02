// Command 6 against the real engine library beside the program, and the
// relay of its events as "QUR5201" records.
#include <gtest/gtest.h>

#include "test_env.h"

using namespace dltest;

namespace {

// An init argument naming a package path that does not exist; the tests still expect event 1 after
// the answer.
const std::string kMissingPackage = hex("{\"path\":\"/nonexistent.zip\"}");
// The event's JSON as relayed, with CR LF line ends.
const std::string kEvent1 = record("info", "QUR5201", {"{\r\n   \"event\" : 1\r\n}\r\n"});

// Keeps only the result and error records, so answers can be checked in order wherever events fall
// between them.
std::vector<Record> answers(const std::vector<Record>& recs) {
    std::vector<Record> out;
    for (const auto& r : recs)
        if (r.key != "info") out.push_back(r);
    return out;
}

// One init; its event 1 follows the answer (also when the engine sends it
// while the program is still inside the call).
bool init_relayed(DownloadProcess& p, const std::string& package) {
    // Counting the events already seen lets a second init be detected by the count rising, not by
    // mere presence.
    const size_t before = count_of(p.err(), kEvent1);
    p.send("6,0," + package + "\n");
    // The predicate runs under the process's lock, so it reads only `s`; false after the default
    // ten seconds.
    return p.wait_err([&](const std::string& s) { return count_of(s, kEvent1) > before; });
}

std::vector<std::string> times(int n, const std::string& bytes) {
    return std::vector<std::string>(static_cast<size_t>(n), bytes);
}

// Takes `a` by value, so chains like times(2, x) + times(1, y) build one list.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(EngineRelay, EventsArriveAsInfoRecordsWithCrLfLines) {
    DownloadProcess p(DOWNLOAD_EXE, clean_env());
    p.send("2\n");
    ASSERT_TRUE(init_relayed(p, kMissingPackage));
    p.send("1\n");
    // After a successful init, command 1 reports state 2.
    ASSERT_TRUE(p.wait_err([](const std::string& s) {
        return s.find(record("result", "0", {"2"})) != std::string::npos;
    }));
    auto recs = p.records();
    std::vector<std::string> got;
    for (const auto& r : answers(recs)) got.push_back(r.bytes);
    EXPECT_EQ(got, times(2, result(0)) + times(1, record("result", "0", {"2"})));
    for (const auto& r : recs) {
        if (r.key != "info") continue;
        EXPECT_EQ(r.value, "QUR5201");
        ASSERT_EQ(r.fields.size(), 1u);
        const std::string& t = r.fields[0];
        // Every LF in the relayed JSON must follow a CR.
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '\n') {
                EXPECT_TRUE(i > 0 && t[i - 1] == '\r') << t;
            }
        }
    }
    p.close_input();
    EXPECT_EQ(p.wait_exit(5000), 0);  // no crash with the engine's threads running
    EXPECT_EQ(p.out(), "");
}

TEST(EngineRelay, ArgumentsAndRefusalsLeaveTheStateAlone) {
    DownloadProcess p(DOWNLOAD_EXE, clean_env());
    // The bad first arguments 3, x and empty answer 3. The odd-length hex, the missing package and
    // the invalid hex answer 6. None of them moves the state from 0, and 7 answers 0.
    p.send("2\n6,3,7B7D\n6,x,7B7D\n6,,7B7D\n6,0,414;\n6,0\n6,0,zz\n1\n7\n1\n");
    // Waits for ten result records by counting their start bytes and key, since info records may
    // come in between.
    ASSERT_TRUE(p.wait_err([](const std::string& s) { return count_of(s, "\xFFresult") >= 10; }));
    auto ans = answers(p.records());
    std::vector<std::string> got;
    for (const auto& r : ans) got.push_back(r.bytes);
    EXPECT_EQ(got, (std::vector<std::string>{result(0), result(3), result(3), result(3), result(6),
                                             result(6), result(6), record("result", "0", {"0"}),
                                             result(0), record("result", "0", {"0"})}));
}

TEST(EngineRelay, UnloadKeepsTheEngineMappedAndALaterLoadBindsAgain) {
    DownloadProcess p(DOWNLOAD_EXE, clean_env());
    p.send("2\n");
    ASSERT_TRUE(init_relayed(p, kMissingPackage));
    // After 8, command 6 answers 2 and the state reads 0; a later 2 loads again, and the next init
    // is relayed.
    p.send("8\n6,0," + kMissingPackage + "\n8\n1\n2\n");
    ASSERT_TRUE(init_relayed(p, kMissingPackage));
    p.send("1\n");
    // Two answers, five answers, one init answer and one state answer.
    const size_t total = 9;
    ASSERT_TRUE(p.wait_err([&](const std::string& s) { return count_of(s, "\xFFresult") >= total; }));
    std::vector<std::string> got;
    for (const auto& r : answers(p.records())) got.push_back(r.bytes);
    EXPECT_EQ(got, times(2, result(0)) +
                       (std::vector<std::string>{result(0), result(2), result(0),
                                                 record("result", "0", {"0"}), result(0)}) +
                       times(1, result(0)) + times(1, record("result", "0", {"2"})));
    p.close_input();
    EXPECT_EQ(p.wait_exit(5000), 0);
}
