// Release configuration directories: sizes with units, full paths, safe names,
// and the load of a configuration tree.
#include "release/config_dir.h"

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "platform/full_path.h"

namespace {

// A size reads whole or is refused, never read as 0: each refusal starts
// the way its line goes on ("is not a size: ...", "wraps: ...").
TEST(ReleaseReadSize, TextsReadWholeOrAreRefused) {
    // Every spelling of -1, bare or with a unit, reads as this all-ones value, which the JSON test
    // below calls auto.
    const uint64_t all = ~uint64_t(0);
    const char* const form = "is not a size";
    const char* const negative = "wraps: a size cannot be negative";
    const char* const past64 = "wraps: it does not fit in 64 bits";
    const char* const past_unit = "wraps: its unit takes it past 2^64 bytes";
    // refused holds the start of the expected reason; nullptr marks a text that must read, with
    // value as its result.
    struct Case {
        const char* text;
        uint64_t value;
        const char* refused;  // null: read
    } cases[] = {
        {"4096", 4096, nullptr},
        {"0x1000", 4096, nullptr},
        {"64KiB", 65536, nullptr},
        {"2mib", 2097152, nullptr},
        {"1GIB", uint64_t(1) << 30, nullptr},
        {"4GiB", uint64_t(4) << 30, nullptr},
        {"-1", all, nullptr},
        {"-1KiB", all, nullptr},
        {"-1GiB", all, nullptr},
        {"0x10KiB", 16384, nullptr},
        {"010", 10, nullptr},
        {"18446744073709551615", all, nullptr},
        {"0x3fffffffffffffKiB", uint64_t(0x3fffffffffffff) << 10, nullptr},
        // What a person types that reads as something else, or as nothing.
        {"1 MiB", 0, form},
        {"12 KiB", 0, form},
        {"1.5MiB", 0, form},
        {"262144.0", 0, form},
        {"0x1100000O", 0, form},
        {" 7", 0, form},
        {"7 ", 0, form},
        {"+5", 0, form},
        {"", 0, form},
        {"KiB", 0, form},
        {"0x", 0, form},
        {"12abc", 0, form},
        {"1MB", 0, form},
        {"-", 0, form},
        {"-2", 0, negative},
        {"-16KiB", 0, negative},
        {"18446744073709551616", 0, past64},
        {"123456789012345678901234", 0, past64},
        {"0x10000000000000000", 0, past64},
        {"0xffffffffffffffffKiB", 0, past_unit},
        {"17179869184GiB", 0, past_unit},
    };
    // Edge values: 0x3fffffffffffff has 54 bits, so KiB shifts it by 10 to exactly 64 bits and it
    // reads, while 17179869184 GiB is 2^34 times 2^30, which is 2^64 bytes, one past the range;
    // "010" reads as decimal ten, and unit case does not matter ("2mib", "1GIB").
    for (const auto& c : cases) {
        // 12345 is no case's expected result, so a case that reads must have written value.
        uint64_t value = 12345;
        const std::string why = release_read_size(Json::Value(c.text), value);
        if (c.refused) {
            // rfind at position 0 is a prefix test: the reason must begin with the case's refusal
            // text, whatever detail follows it. release_parse_size, which gives no reason, must
            // return 0 for the same text.
            EXPECT_EQ(why.rfind(c.refused, 0), 0u) << c.text << ": " << why;
            EXPECT_EQ(release_parse_size(std::string(c.text)), 0u) << c.text;
        } else {
            EXPECT_EQ(why, "") << c.text;
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(release_parse_size(std::string(c.text)), c.value) << c.text;
        }
    }
}

TEST(ReleaseReadSize, JsonValues) {
    // JSON numbers follow the text rules: the integer -1 is auto, as "-1" is, and a null value
    // gives 0 from release_parse_size.
    EXPECT_EQ(release_parse_size(Json::Value(4096)), 4096u);
    EXPECT_EQ(release_parse_size(Json::Value(-1)), ~uint64_t(0));
    EXPECT_EQ(release_parse_size(Json::Value("128KiB")), 131072u);
    EXPECT_EQ(release_parse_size(Json::Value()), 0u);
    EXPECT_EQ(release_parse_size(Json::Value(Json::UInt64(1) << 40)), uint64_t(1) << 40);
    // A JSON real is refused, integral or not, as its text would be.
    for (const Json::Value& v : {Json::Value(262144.0), Json::Value(1.5), Json::Value(true), Json::Value(-5),
                                 Json::Value(Json::arrayValue)}) {
        uint64_t out = 0;
        EXPECT_NE(release_read_size(v, out), "") << v;
    }
    uint64_t out = 0;
    // The refusal for a negative number names -1 as the one negative that means auto.
    EXPECT_EQ(release_read_size(Json::Value(-5), out), "wraps: a size cannot be negative (only \"-1\" means auto)");
}

// Identifiers and the erased value: digits only, no unit, at most a limit.
TEST(ReleaseReadNumber, DigitsOnlyUpToTheLimit) {
    // Unlike sizes, identifiers refuse -1, units and reals; hex needs its 0x prefix, so "FF" is
    // refused, and the limit is inclusive: 0x12D1 passes a limit of 0xFFFF, while 0x10000 and
    // 65536 do not.
    struct Case {
        Json::Value value;
        uint64_t limit;
        bool read;
        uint64_t number;
    } cases[] = {
        {Json::Value("0xFF"), 0xFFFFFFFF, true, 255},
        {Json::Value("255"), 0xFFFFFFFF, true, 255},
        {Json::Value(255), 0xFFFFFFFF, true, 255},
        {Json::Value("0x1FF"), 0xFFFFFFFF, true, 0x1FF},
        {Json::Value("0x12D1"), 0xFFFF, true, 0x12D1},
        {Json::Value("0x10000"), 0xFFFF, false, 0},
        {Json::Value(65536), 0xFFFF, false, 0},
        {Json::Value("FF"), 0xFFFFFFFF, false, 0},
        {Json::Value("0xFF "), 0xFFFFFFFF, false, 0},
        {Json::Value("-1"), 0xFFFFFFFF, false, 0},
        {Json::Value(-1), 0xFFFFFFFF, false, 0},
        {Json::Value(255.0), 0xFFFFFFFF, false, 0},
        {Json::Value("1KiB"), 0xFFFFFFFF, false, 0},
        {Json::Value(), 0xFFFFFFFF, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t out = 7;
        // out starts at 7 and is checked only when the read succeeds; a refusal must begin "is not
        // a number of at most 0x".
        const std::string why = release_read_number(c.value, c.limit, out);
        EXPECT_EQ(why.empty(), c.read) << c.value << why;
        if (c.read) EXPECT_EQ(out, c.number) << c.value;
        else EXPECT_EQ(why.rfind("is not a number of at most 0x", 0), 0u) << c.value;
    }
}

TEST(ReleaseFullPath, LexicalAbsoluteForm) {
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    std::string out;
    // Purely lexical: "." and empty segments vanish, ".." removes the segment before it and the
    // trailing slash is dropped, so /a/./b//c/../d/ gives /a/b/d.
    ASSERT_TRUE(full_path_lexical("/a/./b//c/../d/", out));
    EXPECT_EQ(out, "/a/b/d");
    // ".." cannot climb above the root, so any number of them ends at "/".
    ASSERT_TRUE(full_path_lexical("/../..", out));
    EXPECT_EQ(out, "/");
    // A relative path is joined to the working directory without checking that it exists.
    ASSERT_TRUE(full_path_lexical("no/such/file", out));
    EXPECT_EQ(out, std::string(cwd) + "/no/such/file");
    EXPECT_FALSE(full_path_lexical("", out));
    // An empty path and a 301-character one are both refused.
    EXPECT_FALSE(full_path_lexical("/" + std::string(300, 'x'), out));

    // The caller buffer keeps the absolute form even when nothing exists there.
    char buffer[260];
    // For a path that does not exist, the call returns nullptr yet still leaves the lexical
    // absolute form in the caller's buffer.
    EXPECT_EQ(resolve_full_path("/nonexistent-kelvo/x/../y", buffer), nullptr);
    EXPECT_STREQ(buffer, "/nonexistent-kelvo/y");
    EXPECT_EQ(resolve_full_path("/tmp/.", buffer), buffer);
    EXPECT_STREQ(buffer, "/tmp");
    // Given no buffer, the call allocates the result, and the caller releases it with free.
    char* allocated = resolve_full_path("/tmp", nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "/tmp");
    free(allocated);
}

TEST(ReleaseConfigNames, OnlyBelowTheRoot) {
    // Only a whole ".." segment counts, so "..boot" passes; a leading "/" or any ".." segment is
    // refused, even "a/..", which ends back at the root.
    EXPECT_TRUE(release_config_name_safe("boot.img"));
    EXPECT_TRUE(release_config_name_safe("A1/boot.img"));
    EXPECT_TRUE(release_config_name_safe("..boot"));
    EXPECT_FALSE(release_config_name_safe("/etc/passwd"));
    EXPECT_FALSE(release_config_name_safe("../secret"));
    EXPECT_FALSE(release_config_name_safe("a/../../b"));
    EXPECT_FALSE(release_config_name_safe("a/.."));
}

TEST(ReleaseLoadConfig, FillsTablesByPathAndSkipsOtherFiles) {
    TempTree t;
    t.write("config/flash/f.json", R"({"name":"f1"})");
    t.write("config/product/flash/p.json", R"({"name":"in-flash"})");  // "/flash/" wins
    t.write("config/product/p.json", "// a comment\n{\"name\":\"p1\"}");
    t.write("config/product/x.JSON", "{");
    t.write("config/product/json", "{");
    t.write("config/product/y.json", "");
    t.write("config/partition/l.json", R"({"name":"l1"})");
    t.write("config/template/t.json", R"({"name":"t1"})");
    t.write("config/security/s.json", R"({"keyAlg":"k"})");
    t.write("a.json", R"([1,2])");
    // Skipped files print nothing, and y.json, though empty, adds no entry and no error.
    std::string out = captured_stdout([&] { EXPECT_EQ(release_load_config_dir(t.root()), 0); });
    EXPECT_EQ(out, "");
    const ConfigTables& tables = release_config_tables();
    EXPECT_EQ(release_config_root(), t.root());
    ASSERT_EQ(tables.flash.size(), 2u);
    ASSERT_EQ(tables.product.size(), 1u);
    EXPECT_EQ(tables.product[0]["name"].asString(), "p1");
    EXPECT_EQ(tables.partition.size(), 1u);
    EXPECT_EQ(tables.templ.size(), 1u);
    EXPECT_EQ(tables.security.size(), 1u);
    // Freeing the configuration returns the tables to null, as before any load.
    release_free_config();
    EXPECT_TRUE(release_config_tables().flash.isNull());
}

TEST(ReleaseLoadConfig, KindWithoutFilesStaysNull) {
    TempTree t;
    t.write("config/flash/f.json", R"({"name":"f1"})");
    // A kind with no files is left null, not an empty array.
    ASSERT_EQ(release_load_config_dir(t.root()), 0);
    EXPECT_TRUE(release_config_tables().product.isNull());
}

TEST(ReleaseLoadConfig, ParseErrorStopsTheLoadAndNextLoadStartsEmpty) {
    TempTree t;
    t.write("config/flash/f.json", R"({"name":"f1"})");
    t.write("config/product/z.json", "{");
    // The first unreadable file stops the load with two lines: the file with the parser's
    // position, then the directory.
    std::string out = captured_stdout([&] { EXPECT_EQ(release_load_config_dir(t.root()), -1); });
    EXPECT_EQ(out, "reading config file \"" + t.root() +
                       "/config/product/z.json\" failed: line 1, column 2: Missing '}' or object member name\n" +
                       "reading config files from directory \"" + t.root() + "\" failed\n");

    TempTree good;
    good.write("config/product/p.json", R"({"name":"p"})");
    // Each load starts from empty tables, so flash from the failed load above is gone.
    ASSERT_EQ(release_load_config_dir(good.root()), 0);
    EXPECT_TRUE(release_config_tables().flash.isNull());
    EXPECT_EQ(release_config_tables().product.size(), 1u);
}

TEST(ReleaseLoadConfig, MissingDirectoryFailsWithTheGivenPath) {
    // The directory is echoed exactly as given, not normalized: "no/such/dir/.." stays as typed.
    std::string out = captured_stdout([] { EXPECT_EQ(release_load_config_dir("no/such/dir/.."), -1); });
    EXPECT_EQ(out, "reading config files from directory \"no/such/dir/..\" failed\n");
    out = captured_stdout([] { EXPECT_EQ(release_load_config_dir(""), -1); });
    EXPECT_EQ(out, "reading config files from directory \"\" failed\n");
}

}  // namespace
