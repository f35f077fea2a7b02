// Requirement lines parsed, matched and reported.
#include <gtest/gtest.h>

#include "flash/script/actions.h"
#include "flash/script/requirements.h"

namespace {

using Values = std::vector<std::string>;

// Each case fixes what parsing must yield. "reject" sets invert. "board" comes back as the
// variable "product". Spaces around the name and around each value are trimmed, while inner spaces
// stay. Only the first '=' splits the name from the values. A missing or empty value gives a
// single empty value.
TEST(RequirementLine, Parses) {
    Values many;
    std::string line = "require v=";
    // The line carries 33 values, 0 to 32, but the expected list holds 32. Values 0 to 30 stay
    // separate and the last entry keeps "31|32" unsplit, so values past the 31st are left in the
    // final one.
    for (int i = 0; i < 33; ++i) line += (i ? "|" : "") + std::to_string(i);
    for (int i = 0; i < 31; ++i) many.push_back(std::to_string(i));
    many.push_back("31|32");

    struct Case {
        std::string line;
        bool invert;
        std::string variable;
        Values values;
    } cases[] = {
        {"require version=0.4|0.5", false, "version", {"0.4", "0.5"}},
        {"reject product=kv1", true, "product", {"kv1"}},
        {"require board=kv1", false, "product", {"kv1"}},
        {"require  board =  kv 1 | kv2 ", false, "product", {"kv 1", "kv2"}},
        {"require my board=x", false, "my board", {"x"}},
        {"require a=b=c|d", false, "a", {"b=c", "d"}},
        {"require a=", false, "a", {""}},
        {"require a", false, "a", {""}},
        {line, false, "v", many},
    };
    for (const auto& c : cases) {
        Requirement r;
        ASSERT_TRUE(parse_requirement_line(c.line, r)) << c.line;
        EXPECT_EQ(r.invert, c.invert) << c.line;
        EXPECT_EQ(r.variable, c.variable) << c.line;
        EXPECT_EQ(r.values, c.values) << c.line;
    }
    Requirement r;
    // The first word must be exactly "require" or "reject"; a longer word or any other word fails
    // the parse.
    EXPECT_FALSE(parse_requirement_line("requires a=b", r));
    EXPECT_FALSE(parse_requirement_line("accept a=b", r));
}

// Comparison is exact except that a '*' at the end of the pattern matches any suffix, the empty
// one included. A '*' alone matches only a literal "*", and a '*' inside the pattern is an
// ordinary character.
TEST(RequirementLine, MatchesWithTrailingStar) {
    struct Case {
        const char* pattern;
        const char* reply;
        bool match;
    } cases[] = {
        {"0.5", "0.5", true},     {"0.5", "0.50", false},   {"kv*", "kv", true},
        {"kv*", "kv100", true},   {"kv*", "k", false},      {"*", "*", true},
        {"*", "anything", false}, {"", "", true},           {"a*b", "axb", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(requirement_value_matches(c.pattern, c.reply), c.match) << c.pattern << " / " << c.reply;
}

// One check as the action queue calls it after the query ran.
struct Checked {
    // What action_match_reply returned: 0 when the check holds, -1 otherwise.
    int32_t result;
    // Everything action_match_reply wrote to standard error.
    std::string err;
};
// The QueuedAction points at C strings owned by `r` through `values`, so both must outlive the
// action_match_reply call made here.
Checked check(const std::string& line, int32_t status, const char* reply) {
    Requirement r;
    EXPECT_TRUE(parse_requirement_line(line, r));
    std::vector<const char*> values;
    for (const auto& v : r.values) values.push_back(v.c_str());
    QueuedAction a;
    a.command = "getvar:" + r.variable;
    a.data = values.data();
    a.size = static_cast<uint32_t>(values.size());
    a.start = 0;
    testing::internal::CaptureStderr();
    Checked c;
    c.result = action_match_reply(a, status, reply, r.invert);
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// A met requirement prints a line that starts "OKAY [" and ends in a newline. An unmet one prints
// a FAILED block naming the device's value and the listed values joined by " or ".
TEST(RequirementCheck, ReportsOutcome) {
    Checked held = check("require version=0.4|0.5", 0, "0.5");
    EXPECT_EQ(held.result, 0);
    EXPECT_EQ(held.err.compare(0, 6, "OKAY ["), 0) << held.err;
    EXPECT_EQ(held.err.back(), '\n');

    Checked refused = check("reject product=kv1|kv2", 0, "kv2");
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.err,
              "FAILED\n\nDevice product is 'kv2'.\nUpdate rejects 'kv1' or 'kv2'.\n\n");

    Checked missing = check("require board=kv1", 0, "kv9");
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(missing.err, "FAILED\n\nDevice product is 'kv9'.\nUpdate requires 'kv1'.\n\n");

    Checked notRejected = check("reject product=kv1", 0, "kv2");
    EXPECT_EQ(notRejected.result, 0);

    // Status -1 means the query itself failed. The reply text is then shown in parentheses and the
    // requirement is not judged.
    Checked failedQuery = check("require secure=yes", -1, "remote: unknown variable");
    EXPECT_EQ(failedQuery.result, -1);
    EXPECT_EQ(failedQuery.err, "FAILED (remote: unknown variable)\n");
}

}  // namespace
