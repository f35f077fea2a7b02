// Every engine event reaches the controlling process, also those the engine
// sends while a command 6 is inside it: rounds of load, init and start in one
// write, then an enable of each of 16 boot-ROM ports that do not open, all
// in one write, then the unload. The only sign of such a port is its line
// "Opening PATH: ..." (the device stays CONNECTING), so a lost event is a
// device that waits for ever without a reason.
#include <gtest/gtest.h>

#include <json/json.h>

#include <fstream>
#include <map>

#include "fleet.h"
#include "test_env.h"

using namespace dltest;

namespace {

const std::string kStart = hex(R"({"baudRate": 115200, "usbAutoEnable": false})");

struct Seen {
    size_t at;  // the record's index
    Json::Value event;
};

// The records from index `from` on: answers by position, events parsed.
struct Round {
    std::vector<size_t> answers;  // record indexes of "result"/"error"
    std::vector<Seen> events;
};

// Called with the stream's lock held: it must not ask the process again.
std::vector<Record> parsed(const std::string& s) {
    std::vector<Record> recs;
    std::string why;
    parse_records(s, &recs, &why);
    return recs;
}

Round read_round(const std::vector<Record>& recs, size_t from) {
    Round r;
    for (size_t i = from; i < recs.size(); ++i) {
        if (recs[i].key != "info") {
            r.answers.push_back(i);
            continue;
        }
        Json::Value v;
        Json::Reader reader;
        if (recs[i].value == "QUR5201" && recs[i].fields.size() == 1 && reader.parse(recs[i].fields[0], v) &&
            v.isObject())
            r.events.push_back({i, v});
    }
    return r;
}

// The index of the first event after record `after` for which `match` holds,
// or npos.
template <typename Match>
size_t first(const Round& r, size_t after, Match match) {
    for (const Seen& s : r.events)
        if (s.at > after && match(s.event)) return s.at;
    return std::string::npos;
}

bool is_line(const Json::Value& e, const std::string& text) {
    return e["event"].asInt() == 0 && e["message"].asString().find(text) != std::string::npos;
}

bool is_device(const Json::Value& e, int number, const std::string& path, const std::string& status) {
    return e["event"].asInt() == number && e["path"].asString() == path && e["status"].asString() == status;
}

}  // namespace

TEST(Relay, NoEventOfAStartOrOfBackToBackEnablesIsLost) {
    constexpr int kPorts = 16, kRounds = 20;
    dltest::TempDir dir;
    const std::string package = (dir.path() / "package.zip").string();
    ASSERT_TRUE(fleet::write_image_package(package, fleet::image_pattern(4096, 3)));
    const std::string ports = (dir.path() / "ports").string();
    std::filesystem::create_directory(ports);
    std::vector<std::string> paths;
    for (int i = 0; i < kPorts; ++i) {
        paths.push_back((dir.path() / ("gone" + std::to_string(i))).string());
        std::ofstream((std::filesystem::path(ports) / ("p" + std::to_string(i) + ".json")).string())
            << R"({"path": ")" << paths.back() << R"(", "vendorId": 11980, "productId": 12311,)"
            << R"( "description": "Ovix Usb Boot Port", "locationInfo": "loc.)" << i << "\"}";
    }
    const std::string init = hex("{\"path\": \"" + package + "\"}");
    // Each enable is followed by enables of a path no device has (which do
    // nothing), so that the program is mostly inside a command 6 when the
    // engine reports.
    constexpr int kFill = 8;
    std::string enables;
    for (const std::string& path : paths) {
        enables += "6,2," + hex("{\"path\": \"" + path + "\"}") + "\n";
        for (int i = 0; i < kFill; ++i) enables += "6,2," + hex(R"({"path": "/nowhere"})") + "\n";
    }

    DownloadProcess p(DOWNLOAD_EXE, clean_env({"KELVO_VIRTUAL_PORTS=" + ports}));
    // The waits count texts from the round's first byte (cheap on a long
    // stream); the checks read the round's records.
    size_t from = 0;
    auto answers_after = [&](const std::string& s) { return count_of(s, "\xFFresult", from); };
    auto round_records = [&] { return parsed(p.err().substr(from)); };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The start's event 2 and every arrival, behind the three answers.
        p.send("2\n6,0," + init + "\n6,1," + kStart + "\n");
        p.wait_err([&](const std::string& s) {
            return answers_after(s) >= 3 && count_of(s, "\"event\" : 5", from) >= size_t(kPorts);
        }, 20000);
        Round r = read_round(round_records(), 0);
        ASSERT_GE(r.answers.size(), 3u);
        for (const std::string& path : paths)
            ASSERT_NE(first(r, r.answers[2], [&](const Json::Value& e) { return is_device(e, 5, path, "ONLINE"); }),
                      std::string::npos)
                << path << ": its arrival was lost";
        EXPECT_NE(first(r, r.answers[1], [](const Json::Value& e) { return e["event"].asInt() == 1; }),
                  std::string::npos);
        const size_t started = first(r, r.answers[2], [](const Json::Value& e) { return e["event"].asInt() == 2; });
        ASSERT_NE(started, std::string::npos) << "the start's event 2 was lost";

        // Each enable: its lines, its CONNECTING and its port's failure, in
        // the engine's order and after its own answer.
        p.send(enables);
        const size_t enabled = 3 + kPorts * (1 + kFill);
        p.wait_err([&](const std::string& s) {
            return answers_after(s) >= enabled && count_of(s, ": File not found", from) >= size_t(kPorts);
        }, 20000);
        std::vector<Record> recs = round_records();
        r = read_round(recs, 0);
        ASSERT_GE(r.answers.size(), enabled);
        for (int i = 0; i < kPorts; ++i) {
            const std::string& path = paths[i];
            const size_t answer = r.answers[3 + i * (1 + kFill)];
            EXPECT_EQ(recs[answer].bytes, result(0));
            const size_t enabling = first(r, 0, [&](const Json::Value& e) {
                return is_line(e, "enabling device <" + path + "> into downloading mode");
            });
            const size_t connecting =
                first(r, enabling, [&](const Json::Value& e) { return is_device(e, 6, path, "CONNECTING"); });
            const size_t opening = first(r, connecting, [&](const Json::Value& e) {
                return is_line(e, "Opening " + path + ": File not found");
            });
            EXPECT_NE(enabling, std::string::npos) << path << ": its enable's line was lost";
            EXPECT_NE(connecting, std::string::npos) << path << ": its CONNECTING was lost";
            EXPECT_NE(opening, std::string::npos) << path << ": the line of its port was lost";
            if (enabling != std::string::npos) {
                EXPECT_GT(enabling, answer) << path << " before its answer";
            }
        }

        // The unload answers after the stop's closing step.
        p.send("8\n");
        ASSERT_TRUE(p.wait_err([&](const std::string& s) { return answers_after(s) > enabled; }, 40000));
        r = read_round(round_records(), 0);
        const size_t unloaded = r.answers[enabled];
        EXPECT_LT(first(r, r.answers[enabled - 1], [](const Json::Value& e) { return e["event"].asInt() == 3; }),
                  unloaded)
            << "no stop event before the unload's answer";
        const std::string s = p.err();
        from = s.rfind("\xFE\r\n") + 3;  // the next round's records start after the last whole one
        if (HasFailure()) break;  // one round's losses are enough
    }
    p.send("0\n");
    EXPECT_EQ(p.wait_exit(20000), 0);
}
