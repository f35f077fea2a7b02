// The release jobs through the engine's exports.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "engine_host.h"

namespace {

std::string example_dir() { return KELVO_EXAMPLES_DIR "/minimal"; }

std::string request(const Json::Value& doc) {
    Json::StreamWriterBuilder b;
    return Json::writeString(b, doc);
}

class ReleaseJobs : public testing::Test {
protected:
    // One EngineHost instance is shared by every test in this process, and start() is called again
    // before each test.
    EngineHost& host = EngineHost::instance();
    void SetUp() override { host.start(); }

    // This posts {"path": path} to the list export, expects the call to return 0, and waits for
    // event kind 7 with a timeout of 10000. A failed wait is only an EXPECT, so a default
    // HostEvent can come back and the caller's own checks then fail. clear() comes before the
    // export, so whatever it drops belongs to earlier jobs and cannot be mistaken for this job's
    // event.
    HostEvent list(const std::string& path) {
        Json::Value doc;
        doc["path"] = path;
        host.clear();
        EXPECT_EQ(host.release_list_products(request(doc).c_str()), 0);
        HostEvent e;
        EXPECT_TRUE(host.wait_event(7, 10000, &e));
        return e;
    }
    // This works like list() but waits for event kind 8. An omitted variant is still sent, as
    // "variant": "". Every call writes to the same release.zip under out_, so a later generate in
    // the same test replaces the earlier package.
    HostEvent generate(const std::string& path, const std::string& product, const std::string& variant = "") {
        Json::Value doc;
        doc["path"] = path;
        doc["product"] = product;
        doc["variant"] = variant;
        doc["output"] = out_.root() + "/release.zip";
        host.clear();
        EXPECT_EQ(host.release_generate(request(doc).c_str()), 0);
        HostEvent e;
        EXPECT_TRUE(host.wait_event(8, 10000, &e));
        return e;
    }
    // Log lines so far, joined.
    std::string log_text() {
        // Lines are concatenated with no separator, because each log line keeps its own trailing
        // "\n". The tests search for whole "\n"-terminated lines.
        host.settle();
        std::string all;
        for (const auto& l : host.logs()) all += l;
        return all;
    }

private:
    TempTree out_;  // test cases run as parallel processes: each writes its own package
};

// The example directory defines exactly one product, kv100, whose variants come back as debug then
// release.
TEST_F(ReleaseJobs, ListsTheExampleProducts) {
    HostEvent e = list(example_dir());
    const Json::Value& products = e.json["products"];
    ASSERT_TRUE(products.isArray()) << e.text;
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(products[0]["name"].asString(), "kv100");
    ASSERT_EQ(products[0]["variants"].size(), 2u);
    EXPECT_EQ(products[0]["variants"][0].asString(), "debug");
    EXPECT_EQ(products[0]["variants"][1].asString(), "release");
}

// Bytewise order puts "A" (0x41) before "a" (0x61), and "Y" before "y". Product 4 has no name, so
// its null name sorts first. The nameless variant {} lists as "" ahead of "Y". Product A has no
// "variants" key, yet it lists an empty array rather than null.
TEST_F(ReleaseJobs, ListSortsProductsAndVariantsByBytes) {
    TempTree t;
    t.write("config/product/1.json", R"({"name": "b", "variants": [{"name": "y"}, {"name": "Y"}, {}]})");
    t.write("config/product/2.json", R"({"name": "A"})");
    t.write("config/product/3.json", R"({"name": "a"})");
    t.write("config/product/4.json", R"({"template": "nameless"})");
    HostEvent e = list(t.root());
    const Json::Value& p = e.json["products"];
    ASSERT_EQ(p.size(), 4u) << e.text;
    EXPECT_TRUE(p[0]["name"].isNull());
    EXPECT_EQ(p[1]["name"].asString(), "A");
    EXPECT_EQ(p[2]["name"].asString(), "a");
    EXPECT_EQ(p[3]["name"].asString(), "b");
    EXPECT_EQ(p[1]["variants"], Json::Value(Json::arrayValue));
    ASSERT_EQ(p[3]["variants"].size(), 3u);
    EXPECT_EQ(p[3]["variants"][0].asString(), "");
    EXPECT_EQ(p[3]["variants"][1].asString(), "Y");
    EXPECT_EQ(p[3]["variants"][2].asString(), "y");

    // A readable tree with no product files gives an empty array. The missing directory below
    // gives null instead.
    TempTree empty;
    empty.write("config/flash/f.json", R"({"name": "f"})");
    EXPECT_EQ(list(empty.root()).json["products"], Json::Value(Json::arrayValue));
}

// "products" is present but null. This marks a failed read, as opposed to an empty list.
TEST_F(ReleaseJobs, MissingDirectory) {
    HostEvent e = list("/nonexistent/kelvo-config");
    ASSERT_TRUE(e.json.isMember("products"));
    EXPECT_TRUE(e.json["products"].isNull());
    e = generate("/nonexistent/kelvo-config", "kv100");
    EXPECT_EQ(e.json["error"].asString(), "can't read config files");
    // The reason is a whole line of this job, not the start of the next one's.
    EXPECT_NE(log_text().find("reading config files from directory \"/nonexistent/kelvo-config\" failed\n"),
              std::string::npos)
        << log_text();
}

TEST_F(ReleaseJobs, UnreadableConfigFileFailsTheRelease) {
    TempTree t;
    t.write("config/product/z.json", "{");
    t.write("config/product/ignored.txt", "{");
    t.write("config/product/empty.json", "");
    HostEvent e = generate(t.root(), "kv100");
    EXPECT_EQ(e.json["error"].asString(), "can't read config files");
    EXPECT_NE(log_text().find("reading config file \"" + t.root() + "/config/product/z.json\" failed: line 1, column 2: "),
              std::string::npos)
        << log_text();
    e = list(t.root());
    EXPECT_TRUE(e.json["products"].isNull());
}

// An unknown product gives only the generic error in the event. The reason appears only in the
// log.
TEST_F(ReleaseJobs, ResolutionFailures) {
    HostEvent e = generate(example_dir(), "no-such-product");
    EXPECT_EQ(e.json["error"].asString(), "generate release package failed");
    EXPECT_TRUE(host.wait_log("error: no specified product found.\n"));

    // No file under config/security/ declares keyAlg "none", and the template has no "security"
    // block. The message therefore reports that no key sets exist.
    TempTree t;
    t.write("config/template/t.json", R"({"name": "t"})");
    t.write("config/product/p.json", R"({"name": "p", "template": "t", "keyAlg": "none"})");
    e = generate(t.root(), "p");
    EXPECT_EQ(e.json["error"].asString(), "generate release package failed");
    EXPECT_TRUE(host.wait_log("error: security keys not defined: no key set has \"keyAlg\" \"none\", the product's, "
                              "and the template's \"security\" has no \"keys\"; add a key set with that "
                              "\"keyAlg\", its \"keys\" and \"rootPkHash\" in a file below config/security/ (key "
                              "sets here: none).\n"));
}

// Each of the three values has the wrong JSON type: "images" is a number, a "flashes" entry is a
// string, and q.json is a top-level array. The engine must answer with an error event or null
// products, and the test must go on running to reach the later checks.
TEST_F(ReleaseJobs, WrongTypesFailWithoutEndingTheProcess) {
    TempTree t;
    t.write("config/template/t.json", R"({"name": "t", "images": 5})");
    t.write("config/product/p.json", R"({"name": "p", "template": "t", "flashes": ["text"]})");
    t.write("config/product/q.json", R"([1, 2])");
    HostEvent e = generate(t.root(), "p");
    EXPECT_EQ(e.json["error"].asString(), "generate release package failed");
    e = list(t.root());
    EXPECT_TRUE(e.json["products"].isNull());
    std::string logs = log_text();
    EXPECT_NE(logs.find("error: invalid config value: "), std::string::npos) << logs;
}

// A small configuration whose template flashes the given images.
void write_config(TempTree& t, const std::string& commands) {
    // The template declares two input images, but only images/boot.img is written, so "gone"
    // always fails to open. The caller's `commands` text is spliced in raw as the template's
    // "commands" value, so it must be valid JSON.
    t.write("config/flash/f.json", R"({"name": "f"})");
    t.write("config/partition/l.json", R"({"name": "l", "partitions": [{"name": "n", "format": "flash"}]})");
    t.write("config/security/k.json", R"({"keyAlg": "k", "keys": [], "rootPkHash": "h"})");
    t.write("config/product/p.json", R"({"name": "p", "template": "t", "keyAlg": "k", "layout": "l",
        "flashes": [{"name": "n", "flash": "f"}]})");
    t.write("config/template/t.json", R"({"name": "t", "images": [
        {"name": "boot", "io": "in", "image": "boot.img"},
        {"name": "gone", "io": "in", "image": "gone.img"}], "commands": )" + commands + "}");
    t.write("images/boot.img", "boot");
}

TEST_F(ReleaseJobs, MissingInputImage) {
    TempTree t;
    // The single flash command uses "gone", so the job stops at opening that image.
    write_config(t, R"([{"command": "flash", "type": "image", "name": "gone", "partition": "x"}])");
    HostEvent e = generate(t.root(), "p");
    EXPECT_EQ(e.json["error"].asString(), "generate release package failed");
    EXPECT_TRUE(host.wait_log("  Opening image \"gone\" from \"" + t.root() + "/images/gone.img\" ...\n"));
    // Where it was looked for: there is no "version-bootrom" to look below.
    EXPECT_TRUE(host.wait_log("error: open raw image \"gone\" failed: no file \"gone.img\" in \"" + t.root() +
                              "/images/\".\n"));
}

// Both flash commands use "boot". The first opens the file, and the second reuses it by its file
// name, so each log line appears exactly once. Each of the two steps ends with a "Done." line.
TEST_F(ReleaseJobs, ImageUsedTwiceIsOpenedOnce) {
    TempTree t;
    write_config(t, R"([{"command": "flash", "type": "image", "name": "boot", "partition": "a"},
                        {"command": "flash", "type": "image", "name": "boot", "partition": "b"}])");
    generate(t.root(), "p");
    host.settle();
    std::vector<std::string> logs = host.logs();
    auto count = [&](const std::string& line) { return std::count(logs.begin(), logs.end(), line); };
    EXPECT_EQ(count("  Opening image \"boot\" from \"" + t.root() + "/images/boot.img\" ...\n"), 1);
    EXPECT_EQ(count("  Using already opened/generated image \"boot.img\" with id \"boot\" ...\n"), 1);
    EXPECT_GE(count("  Done.\n"), 2);
}

// Both variants of the example product must generate with no "error" member in the event.
TEST_F(ReleaseJobs, ExampleGeneratesForEveryVariant) {
    for (const char* variant : {"release", "debug"}) {
        HostEvent e = generate(example_dir(), "kv100", variant);
        EXPECT_FALSE(e.json.isMember("error")) << variant << ": " << e.text;
    }
}

// Entry `name` of a zip archive, read by an independent reader.
std::string unzip_entry(const std::string& archive, const std::string& name) {
    return command_output("unzip -p '" + archive + "' '" + name + "'");
}

// Each expected string joins command and group per entry. With eraseAll an "erase2" follows
// partition1, and every later group shifts up by one: flash2 becomes flash3 and reboot3 becomes
// reboot4. With eraseAllOnly the script ends at that erase, with no flash or reboot.
TEST_F(ReleaseJobs, CustomPathAndEraseOptionsReachThePackage) {
    TempTree out;
    struct Case {
        bool erase_all, erase_all_only;
        const char* commands;
    } cases[] = {
        {false, false, "require0 progress0 partition1 flash2 flash2 flash2 erase2 flash2 reboot3 "},
        {true, false, "require0 progress0 partition1 erase2 flash3 flash3 flash3 erase3 flash3 reboot4 "},
        {true, true, "require0 progress0 partition1 erase2 "},
    };
    for (const auto& c : cases) {
        Json::Value doc;
        doc["path"] = example_dir();
        doc["product"] = "kv100";
        doc["variant"] = "release";
        doc["output"] = out.root() + "/kv100.zip";
        doc["eraseAll"] = c.erase_all;
        doc["eraseAllOnly"] = c.erase_all_only;
        // The custom "data" image name is resolved under the example's images directory, as the
        // expected "Opening image" log line shows.
        doc["custom"]["data"] = "boot-debug.img";  // found below the images directory
        host.clear();
        ASSERT_EQ(host.release_generate(request(doc).c_str()), 0);
        HostEvent e;
        // The timeout here is 20000, double the helpers' value.
        ASSERT_TRUE(host.wait_event(8, 20000, &e));
        ASSERT_FALSE(e.json.isMember("error")) << e.text;
        // Without flash commands the data image is not needed at all.
        if (!c.erase_all_only) {
            EXPECT_TRUE(host.wait_log("  Opening image \"data\" from \"" + example_dir() +
                                  "/images/boot-debug.img\" ...\n"));
        }
        Json::Value script;
        // The parse result is not checked. If the entry is missing or malformed, script stays
        // null, the loop adds nothing, and the EXPECT_EQ on words fails.
        Json::Reader().parse(unzip_entry(doc["output"].asString(), "download.json"), script);
        std::string words;
        // Each word ends with a space, so the expected strings end with one too.
        for (const auto& cmd : script) words += cmd["command"].asString() + cmd["group"].asString() + " ";
        EXPECT_EQ(words, c.commands);
    }
}

}  // namespace
