// Product resolution: product, variant and template values, key sets, flashes
// and layout, its refusals, and the shipped example.
#include "release/product_resolve.h"

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "dev_keys.h"
#include "release/config_dir.h"
#include "release/image_factory.h"
#include "tools/common/tool_invocation.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Each test writes its own config tree under a temporary root and loads it with
// release_load_config_dir. Later calls then reach the loaded config by product and variant name
// without a handle, and TearDown releases it before the next test loads again.
class ReleaseResolve : public testing::Test {
protected:
    // The expected key paths are built from this tree's root, so the checks hold wherever the
    // temporary directory lands.
    TempTree tree;
    void SetUp() override {
        // A flash config is looked up by its "name" ("nand-a"), not by its file name. The resolved
        // flash entry carries this whole object under "flash", which is why "pebSize" is read back
        // through r["flashes"][0]["flash"].
        tree.write("config/flash/nand.json", R"({"name": "nand-a", "pebSize": "128KiB"})");
        tree.write("config/flash/nor.json", R"({"name": "nor-a"})");
        // Both hold the product's fota partitions "boot" and "5".
        tree.write("config/partition/l1.json", R"({"name": "l1", "partitions": [
            {"name": "nand0", "format": "flash", "partitions": [{"name": "boot"}, {"name": "5"}]}]})");
        // Layout "l2" nests "rootfs", "boot" and "5" inside the flash node "nand0", and "inner"
        // below the "part" node "p". Variant "lay" sizes nodes at both depths by name.
        tree.write("config/partition/l2.json", R"({"name": "l2", "partitions": [
            {"name": "nand0", "format": "flash", "partitions": [{"name": "rootfs"}, {"name": "boot"}, {"name": "5"}]},
            {"name": "p", "format": "part", "partitions": [{"name": "inner"}]}]})");
        // Template "t" gives default values and security fields that a product can override or
        // keep. Its image "fd" and "size" are checked later to have no effect on the opened image.
        tree.write("config/template/t.json", R"({"name": "t", "values": {"version": "0", "other": 1},
            "security": {"keyAlg": "old", "extra": true},
            "images": [{"name": "boot", "io": "in", "image": "boot.img", "fd": 7, "size": 9}],
            "commands": [{"command": "fuse", "type": "image"}, {"command": "flash", "type": "image", "group": "1"}]})");
        // "tk" brings its own keys, root hash and partitions. Product "tplkeys" names a layout no
        // config has, yet resolves with these partitions. "nolayout", whose template has none,
        // fails instead.
        tree.write("config/template/tk.json", R"({"name": "tk", "security": {"keys": [{"option": "o", "param": "p"}],
            "rootPkHash": "given"}, "partitions": {"name": "tpl"}})");
        // Key set "rsa" matches products whose "keyAlg" is "rsa". Its relative file names come
        // back joined onto <root>/config/security/key/.
        tree.write("config/security/k.json", R"({"keyAlg": "rsa", "rootPkHash": "hash.bin",
            "keys": [{"option": "--rot-key", "param": "rot.pem"}, {"option": "--nt", "param": "nt.pem"}]})");
        // Product "p" mixes types on purpose: a numeric version, a boolean "secureBoot" and a
        // numeric fota entry 5. Each variant is selected by "name" and replaces only the fields it
        // lists.
        tree.write("config/product/p.json", R"({"name": "p", "template": "t", "version": 3,
            "version-bootrom": "A1", "keyAlg": "rsa", "hashAlg": "sha256", "secureBoot": false,
            "flashes": [{"name": "nand0", "flash": "nand-a"}], "layout": "l1", "fota": ["boot", 5],
            "variants": [
              {"name": "v", "version": 4, "version-bootrom": "B2", "secureBoot": 1, "fota": [],
               "flashes": [{"name": "nor0", "flash": "nor-a"}]},
              {"name": "lay", "layout": "l2", "partitions": [
                 {"name": "nand0", "size": "1MiB"}, {"name": "inner", "size": 5},
                 {"name": "rootfs", "size": 1}]},
              {"name": "badlayout", "layout": "zz"},
              {"name": "badflash", "flashes": [{"name": "x", "flash": "zz"}]},
              {"name": "noflash", "flashes": []}]})");
        // No key set has "keyAlg" "ecc" and template "t" has no "keys", so resolving this product
        // must fail with the key-set hint.
        tree.write("config/product/nokeys.json", R"({"name": "nokeys", "template": "t", "keyAlg": "ecc",
            "flashes": [{"name": "n", "flash": "nand-a"}], "layout": "l1"})");
        tree.write("config/product/tplkeys.json", R"({"name": "tplkeys", "template": "tk", "keyAlg": "ecc",
            "flashes": [{"name": "n", "flash": "nand-a"}], "layout": "unknown"})");
        // An empty product "flashes" list is refused as a null flash config. A variant's empty
        // list ("noflash") is accepted and kept.
        tree.write("config/product/noflashes.json", R"({"name": "noflashes", "template": "t", "keyAlg": "rsa",
            "flashes": [], "layout": "l1"})");
        tree.write("config/product/nolayout.json", R"({"name": "nolayout", "template": "t", "keyAlg": "rsa",
            "flashes": [{"name": "n", "flash": "nand-a"}], "layout": "unknown"})");
        tree.write("config/product/notpl.json", R"({"name": "notpl", "template": "missing"})");
        tree.write("config/product/badflash.json", R"({"name": "badflash", "template": "t",
            "flashes": [{"name": "n", "flash": "zz"}]})");
        // "keyAlg" "bad" selects the key set whose "rootPkHash" climbs out of the key directory,
        // so resolving must be refused.
        tree.write("config/product/traversal.json", R"({"name": "traversal", "template": "t", "keyAlg": "bad"})");
        tree.write("config/product/setnokeys.json", R"({"name": "setnokeys", "template": "t", "keyAlg": "nokeys",
            "flashes": [{"name": "n", "flash": "nand-a"}], "layout": "l1"})");
        tree.write("config/security/nokeys.json", R"({"keyAlg": "nokeys", "rootPkHash": "hash.bin"})");
        tree.write("config/security/bad.json", R"({"keyAlg": "bad", "rootPkHash": "../../etc/passwd", "keys": []})");
        // Every file is written before this single load. WrongTypesThrowTypeErrors rewrites a
        // product and loads again so that the new text is seen.
        ASSERT_EQ(release_load_config_dir(tree.root()), 0);
    }
    void TearDown() override { release_free_config(); }

    // Resolves and returns what was printed.
    std::string resolve(const std::string& product, const std::string& variant, int expect, Json::Value& r) {
        // The return code is checked inside the capture so that any error line printed during
        // resolution becomes the returned string. An empty string means nothing was printed.
        return captured_stdout([&] { EXPECT_EQ(release_build_description(product, variant, r), expect); });
    }
};

TEST_F(ReleaseResolve, ProductValuesKeysFlashesLayoutAndFota) {
    Json::Value r;
    // An unmatched variant name is not an error: the product resolves on its own and prints
    // nothing.
    EXPECT_EQ(resolve("p", "unknown-variant", 0, r), "");
    const std::string key = tree.root() + "/config/security/key/";
    EXPECT_EQ(r["name"].asString(), "p");
    // The product's numeric version 3 replaces the template's "0" and stays a number.
    EXPECT_EQ(r["values"]["version"], Json::Value(3));
    EXPECT_EQ(r["values"]["version-bootrom"].asString(), "A1");
    // "other" is set only by the template, so it survives the merge.
    EXPECT_EQ(r["values"]["other"], Json::Value(1));
    // The product's "keyAlg" replaces the template's "old", while the template-only "extra"
    // remains in "security".
    EXPECT_EQ(r["security"]["keyAlg"].asString(), "rsa");
    EXPECT_EQ(r["security"]["hashAlg"].asString(), "sha256");
    EXPECT_TRUE(r["security"]["extra"].asBool());
    // The second key's "param" "nt.pem" comes back as <root>/config/security/key/nt.pem.
    EXPECT_EQ(r["security"]["keys"][1]["param"].asString(), key + "nt.pem");
    EXPECT_EQ(r["security"]["keys"][1]["option"].asString(), "--nt");
    EXPECT_EQ(r["security"]["rootPkHash"].asString(), key + "hash.bin");
    EXPECT_EQ(r["secureBoot"], Json::Value(false));
    ASSERT_EQ(r["flashes"].size(), 1u);
    EXPECT_EQ(r["flashes"][0]["name"].asString(), "nand0");
    EXPECT_EQ(r["flashes"][0]["flash"]["pebSize"].asString(), "128KiB");
    EXPECT_EQ(r["partitions"]["name"].asString(), "l1");
    ASSERT_EQ(r["fota"].size(), 2u);
    // Each fota name becomes an object with "partition". The number 5 comes back as the string
    // "5".
    EXPECT_EQ(r["fota"][1]["partition"], Json::Value("5"));
    // A configured descriptor or size means nothing: only the factory opens
    // images, and a file's size is its own.
    tree.write("images/boot.img", "0123456789abc");
    // The factory is given the resolved description, not the configs it came from.
    Release release(ReleaseConfig{r});
    // "boot.img" is written under the tree's images directory, and the open succeeds from there.
    captured_stdout([&] { EXPECT_EQ(image_open_or_generate("boot", release, 1), 0); });
    ASSERT_NE(release_image_file(release, "boot"), nullptr);
    // The size is the file's 13 bytes, not the template's configured 9.
    EXPECT_EQ(release_image_file(release, "boot")->size, 13u);
    EXPECT_EQ(read_whole_fd(release_image_file(release, "boot")->fd.get()), "0123456789abc");
}

TEST_F(ReleaseResolve, VariantValuesAndFlashes) {
    Json::Value r;
    EXPECT_EQ(resolve("p", "v", 0, r), "");
    // The variant's numeric 4 comes back as the string "4", while the product's 3 stayed a number.
    EXPECT_EQ(r["values"]["version"], Json::Value("4"));
    EXPECT_EQ(r["values"]["version-bootrom"], Json::Value("B2"));
    // The variant's 1 becomes the boolean true.
    EXPECT_EQ(r["secureBoot"], Json::Value(true));
    // The variant's empty "fota" replaces the product's two entries rather than merging with them.
    EXPECT_EQ(r["fota"], Json::Value(Json::arrayValue));
    ASSERT_EQ(r["flashes"].size(), 1u);
    // The variant's flashes replace the product's "nand0" instead of being added to it.
    EXPECT_EQ(r["flashes"][0]["name"].asString(), "nor0");
}

TEST_F(ReleaseResolve, VariantWithEmptyFlashesKeepsAnEmptyList) {
    Json::Value r;
    EXPECT_EQ(resolve("p", "noflash", 0, r), "");
    EXPECT_EQ(r["flashes"], Json::Value(Json::arrayValue));
}

// A variant using "l2" instead of the product's "l1" gets its size changes applied to l2's nodes,
// matched by name at any depth.
TEST_F(ReleaseResolve, VariantPartitionChangesLandOnTheVariantLayout) {
    Json::Value r;
    EXPECT_EQ(resolve("p", "lay", 0, r), "");
    const Json::Value& nodes = r["partitions"]["partitions"];
    EXPECT_EQ(r["partitions"]["name"].asString(), "l2");
    EXPECT_EQ(nodes[0]["size"].asString(), "1MiB");
    EXPECT_EQ(nodes[1]["partitions"][0]["size"], Json::Value(5));  // below a "part" node
    EXPECT_EQ(nodes[0]["partitions"][0]["size"], Json::Value(1));   // inside a flash
}

// Each case must return -1 and print exactly its message. Resolution stops at the first problem,
// so each product or variant triggers one refusal.
TEST_F(ReleaseResolve, Failures) {
    struct Case {
        const char* product;
        const char* variant;
        std::string printed;
    } cases[] = {
        {"nothing", "", "error: no specified product found.\n"},
        {"notpl", "", "error: no specified template found.\n"},
        {"badflash", "", "error: flash config \"zz\" not found\n"},
        {"p", "badflash", "error: flash config \"zz\" not found\n"},
        {"p", "badlayout", "error: layout config \"zz\" not found\n"},
        {"nokeys", "",
         "error: security keys not defined: no key set has \"keyAlg\" \"ecc\", the product's, and the template's "
         "\"security\" has no \"keys\"; add a key set with that \"keyAlg\", its \"keys\" and \"rootPkHash\" in a "
         "file below config/security/ (key sets here: \"bad\", \"nokeys\", \"rsa\").\n"},
        {"setnokeys", "",
         "error: security keys not defined: the key set of \"keyAlg\" \"nokeys\" has no \"keys\"; add them, each "
         "{\"option\": \"--rot-key\", \"param\": \"<file below config/security/key/>\"} or another key of the "
         "certificate generator.\n"},
        {"noflashes", "", "error: flash config is null.\n"},
        {"nolayout", "", "error: partitions config is null.\n"},
        {"traversal", "",
         "error: config path \"../../etc/passwd\" refused: a name below \"config/security/key/\" must be relative "
         "and hold no \"..\".\n"},
    };
    for (const auto& c : cases) {
        Json::Value r;
        // The product and variant are appended to any failure so that a mismatching case can be
        // told apart.
        EXPECT_EQ(resolve(c.product, c.variant, -1, r), c.printed) << c.product << "/" << c.variant;
    }
}

// The template's key files are looked up where a key set's are, whatever
// the current directory.
TEST_F(ReleaseResolve, TemplateKeysAndPartitionsWithoutKeySet) {
    // Product "tplkeys" has "keyAlg" "ecc", which matches no key set, so its keys come from
    // template "tk".
    Json::Value r;
    EXPECT_EQ(resolve("tplkeys", "", 0, r), "");
    const std::string key = tree.root() + "/config/security/key/";
    // The template's relative "rootPkHash" is joined onto the same key directory a key set uses.
    EXPECT_EQ(r["security"]["rootPkHash"].asString(), key + "given");
    EXPECT_EQ(r["security"]["keys"][0]["option"].asString(), "o");
    EXPECT_EQ(r["security"]["keys"][0]["param"].asString(), key + "p");
    EXPECT_EQ(r["partitions"]["name"].asString(), "tpl");
    // Neither "tk" nor "tplkeys" sets any values, so "version" stays null.
    EXPECT_TRUE(r["values"]["version"].isNull());
}

// Fields of the wrong JSON type surface as a Json::LogicError from the accessor rather than a
// printed error and -1.
TEST_F(ReleaseResolve, WrongTypesThrowTypeErrors) {
    const char* products[] = {
        R"({"name": "w", "template": "t", "flashes": [7]})",
        R"({"name": "w", "template": "t", "flashes": "nand-a"})",
        R"({"name": "w", "template": "t", "fota": {"a": 1}})",
        R"({"name": "w", "template": "t", "variants": "v", "flashes": [{"name": "n", "flash": "nand-a"}]})",
        R"({"name": "w", "template": "t", "keyAlg": "rsa", "variants": [{"name": "v", "images": "x"}]})",
        R"({"name": "w", "template": "t", "keyAlg": "rsa", "variants": [{"name": "v", "layout": []}]})",
        R"({"name": "w", "template": "t", "variants": [{"name": "v", "partitions": 3}]})",
    };
    for (const char* text : products) {
        tree.write("config/product/w.json", text);
        // The product is reloaded for each text so that resolution reads the text just written to
        // w.json.
        ASSERT_EQ(release_load_config_dir(tree.root()), 0);
        Json::Value r;
        // The resolution is called directly, not through resolve, because no return value is
        // expected once it throws.
        EXPECT_THROW(release_build_description("w", "v", r), Json::LogicError) << text;
    }
}

}  // namespace

namespace {

// Checks the shipped "minimal" example: both variants must resolve silently and open their raw
// images.
TEST(ReleaseExample, MinimalResolvesAndOpensItsRawImages) {
    std::string root = KELVO_EXAMPLES_DIR "/minimal";
    ASSERT_EQ(release_load_config_dir(root), 0);
    for (const char* variant : {"release", "debug"}) {
        Json::Value r;
        std::string out = captured_stdout([&] { EXPECT_EQ(release_build_description("kv100", variant, r), 0); });
        EXPECT_EQ(out, "") << variant;
        EXPECT_EQ(r["flashes"][0]["flash"]["name"].asString(), "nand-2gbit");
        // The first top-level node of the example layout holds four partitions.
        EXPECT_EQ(r["partitions"]["partitions"][0]["partitions"].size(), 4u);
        std::string hash = r["security"]["rootPkHash"].asString();
        struct stat st;
        ASSERT_EQ(stat(hash.c_str(), &st), 0) << hash;
        // The fused root hash file must exist and hold at least 32 bytes.
        EXPECT_GE(st.st_size, 32);
        Release release(ReleaseConfig{r});
        out = captured_stdout([&] {
            EXPECT_EQ(image_open_or_generate("boot", release, 1), 0);
            EXPECT_EQ(image_open_or_generate("data", release, 1), 0);
        });
        bool debug = std::string(variant) == "debug";
        // The debug variant's boot image is 12288 bytes against 8192 for release, so the variant
        // choice is visible in the opened file.
        EXPECT_EQ(release_image_size(release, "boot"), debug ? 12288u : 8192u) << out;
        EXPECT_EQ(r["values"]["version"].asString(), debug ? "1.0.0-debug" : "1.0.0");
    }
    // There is no fixture here, so this test releases the loaded config itself.
    release_free_config();
}

// The example's key set is usable as shipped: the certificate generator
// takes its algorithms and signs with its root key read from the file, and
// the hash the example would fuse is that key's.
TEST(ReleaseExample, MinimalKeySetSignsWithTheKeyWhoseHashItFuses) {
    std::string root = KELVO_EXAMPLES_DIR "/minimal";
    ASSERT_EQ(release_load_config_dir(root), 0);
    Json::Value r;
    captured_stdout([&] { EXPECT_EQ(release_build_description("kv100", "release", r), 0); });
    // The config is released right after resolving. The description already holds the resolved key
    // and hash paths used below.
    release_free_config();
    const Json::Value& security = r["security"];
    ASSERT_EQ(security["keys"].size(), 1u);
    EXPECT_EQ(security["keys"][0]["option"].asString(), "--rot-key");
    const std::string rot = security["keys"][0]["param"].asString();
    // The first 32 bytes of the file named by "rootPkHash" must equal the hash that dev_keys
    // computes from the root key file.
    std::string fused = command_output("head -c 32 '" + security["rootPkHash"].asString() + "'");
    EXPECT_EQ(fused, dev_keys::root_key_hash(rot));

    TempTree t;
    t.write("bl2.bin", std::string(300, 'b'));
    t.write("tb.crt", "");
    UniqueFd image(open((t.root() + "/bl2.bin").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd cert(open((t.root() + "/tb.crt").c_str(), O_RDWR | O_CLOEXEC));
    // The image and certificate are passed to cert_create as open descriptor numbers, not as
    // paths. The algorithms come from the example's key set.
    std::vector<std::string> args{"cert_create", "--key-alg", security["keyAlg"].asString(), "--hash-alg",
                                  security["hashAlg"].asString(), "--new-keys", "--rot-key", rot, "--tfw-nvctr", "1",
                                  "--tb-fw", std::to_string(image.get()), "--tb-fw-cert", std::to_string(cert.get())};
    std::vector<char*> argv;
    // argv points into the strings in args, which must stay alive and unmodified until
    // cert_create_main returns. The list ends with a null entry, as for main.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int rc = -1;
    std::string out = captured_stdout([&] { rc = cert_create_main(int(args.size()), argv.data()); });
    ASSERT_EQ(rc, 0) << out;
    // The public key inside the DER certificate must be the root key file's public key, showing
    // that the shipped key set is usable as it stands.
    EXPECT_EQ(command_output("openssl x509 -inform DER -noout -pubkey -in '" + t.root() + "/tb.crt'"),
              command_output("openssl pkey -pubout -in '" + rot + "'"));
}

}  // namespace
