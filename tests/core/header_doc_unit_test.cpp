// kelvo.h is all a user of the library reads: every export carries its own
// comment, and every JSON member that the exports read or the events carry
// is named there.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string read_source(const std::string& rel) {
    std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/" + rel);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in `x["name"]` subscripts of a source file: the members it reads
// from an argument or writes into an event.
std::set<std::string> subscripted_names(const std::string& text) {
    std::set<std::string> names;
    for (size_t at = text.find("[\""); at != std::string::npos; at = text.find("[\"", at + 2)) {
        size_t end = text.find("\"]", at + 2);
        if (end == std::string::npos) break;
        std::string name = text.substr(at + 2, end - at - 2);
        if (!name.empty() && name.find_first_of(" \"\n") == std::string::npos) names.insert(name);
    }
    return names;
}

TEST(Header, EveryExportHasItsComment) {
    std::string header = read_source("system/engine/include/kelvo.h");
    std::istringstream lines(header);
    std::string line, previous;
    int exports = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("KELVO_EXPORT ", 0) == 0) {
            ++exports;
            EXPECT_NE(previous.find("*/"), std::string::npos) << "no comment right above: " << line;
        }
        previous = line;
    }
    EXPECT_EQ(exports, 14);
}

TEST(Header, NamesEveryMemberOfTheArgumentsAndEvents) {
    std::string header = read_source("system/engine/include/kelvo.h");
    const char* sources[] = {
        "system/engine/src/core/exports.cpp",        // argument members
        "system/engine/src/core/steps.cpp",          // events 1, 2, 7, 8, 9
        "system/engine/src/core/engine.cpp",         // events 3, 10
        "system/engine/src/device/device_table.cpp", // events 4, 5, 6
        "system/engine/src/base/log_capture.cpp",    // event 0
    };
    std::set<std::string> seen;
    for (const char* source : sources) {
        std::string text = read_source(source);
        ASSERT_FALSE(text.empty()) << source;
        for (const auto& name : subscripted_names(text)) {
            seen.insert(name);
            EXPECT_NE(header.find("\"" + name + "\""), std::string::npos) << source << " uses \"" << name << "\"";
        }
    }
    // The scan found the members it is there for.
    for (const char* name : {"baudRate", "disabledGroups", "locationInfo", "status", "products", "message"})
        EXPECT_EQ(seen.count(name), 1u) << name;
}

}  // namespace
