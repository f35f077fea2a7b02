// Configurations that would program a device wrong or leave it unbootable:
// each is refused through the exports with event 8's failure, a line naming
// what is wrong, no package, and the configuration directory as it was.
// Every case is one small change to a configuration that generates.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dev_keys.h"
#include "release_host.h"
#include "test_util.h"

namespace {

// Two flashes of different geometry. nand0: ptable, boot, sys (kernel,
// rootfs), data (auto); nor0: fip, bl, spare (auto).
struct Config {
    // NAND flash: 16 KiB eraseblocks, 2048-byte minimum I/O, 1 MiB in all. The UBI refusal line
    // quotes these numbers.
    Json::Value nand = parse_json(R"({"name": "nand-1m", "type": "nand", "erasedValue": "0xFF",
        "pebSize": "16KiB", "minIoSize": 2048, "flashSize": "1MiB",
        "devices": [{"name": "chip", "vendorId": "0x2C", "deviceId": "0xDA"}]})");
    // NOR flash: 64 KiB eraseblocks and 512-byte minimum I/O, a geometry different from the
    // NAND's.
    Json::Value nor = parse_json(R"({"name": "nor-512k", "type": "nor", "erasedValue": "0xFF",
        "pebSize": "64KiB", "minIoSize": 512, "flashSize": "512KiB",
        "devices": [{"name": "chip", "vendorId": "0x20", "deviceId": "0xBA"}]})");
    // A size of "-1" makes data and spare take what is left of their flash. Partition lookups
    // below search this tree by name at any depth.
    Json::Value layout = parse_json(R"({"name": "l", "partitions": [
        {"name": "nand0", "format": "flash", "partitions": [
          {"name": "ptable", "format": "raw", "size": "16KiB"},
          {"name": "boot", "format": "raw", "size": "64KiB"},
          {"name": "sys", "format": "part", "partitions": [
            {"name": "kernel", "format": "raw", "size": "64KiB"},
            {"name": "rootfs", "format": "raw", "size": "128KiB"}]},
          {"name": "data", "format": "raw", "size": "-1"}]},
        {"name": "nor0", "format": "flash", "partitions": [
          {"name": "fip", "format": "raw", "size": "64KiB"},
          {"name": "bl", "format": "raw", "size": "64KiB"},
          {"name": "spare", "format": "raw", "size": "-1"}]}]})");
    // The flashes map layout names to flash configurations by their "name". version-bootrom "A1"
    // also names an images subfolder, as a refusal line below shows.
    Json::Value product = parse_json(R"({"name": "p", "template": "t", "version": "1.0", "version-bootrom": "A1",
        "keyAlg": "ecdsa", "hashAlg": "sha256", "secureBoot": false, "layout": "l",
        "flashes": [{"name": "nand0", "flash": "nand-1m"}, {"name": "nor0", "flash": "nor-512k"}]})");
    // The single key set of "keyAlg" "ecdsa". Its key and hash files are written by ConfigDir
    // below config/security/key/.
    Json::Value security = parse_json(R"({"keyAlg": "ecdsa", "rootPkHash": "hash.bin",
        "keys": [{"option": "--rot-key", "param": "rot.pem"}]})");
    // Commands are numbered from 1 in refusal lines: progress is command 1, the table flash 3,
    // boot 4 and kernel 5. Reboot stays last, and add_command relies on that.
    Json::Value templ = parse_json(R"({"name": "t", "values": {},
      "images": [
        {"name": "partition", "image": "partition.bin", "io": "out", "format": "aptb"},
        {"name": "boot", "image": "boot.img", "io": "in"},
        {"name": "kernel", "image": "kernel.img", "io": "in"},
        {"name": "bl2", "image": "bl2.img", "io": "in"}],
      "commands": [
        {"command": "progress", "type": "value", "name": "weight", "group": "0"},
        {"command": "partition", "type": "image", "name": "partition", "group": "1"},
        {"command": "flash", "type": "image", "name": "partition", "partition": "ptable", "group": "2"},
        {"command": "flash", "type": "image", "name": "boot", "partition": "boot", "group": "2"},
        {"command": "flash", "type": "image", "name": "kernel", "partition": "kernel", "group": "2"},
        {"command": "erase", "partition": "data", "group": "2"},
        {"command": "reboot", "group": "3"}]})");
    // Files written as they are, after the ones above (relative path -> text).
    std::map<std::string, std::string> raw;
    // When set, it is put into the request as "variant". with_variant sets it together with the
    // product's variants.
    std::string variant;  // of the request

    // On a miss it returns the images list itself after recording a failure, so the caller's edit
    // still has something to write to.
    Json::Value& image(const std::string& name) { return find(templ["images"], "name", name); }
    // The first command that names `name` (an image id, or the partition of an erase).
    Json::Value& command(const std::string& name) {
        for (Json::Value& c : templ["commands"]) {
            // Reading through a const reference keeps jsoncpp's non-const operator[] from adding a
            // null "name" or "partition" member to each command it inspects.
            const Json::Value& read = c;
            // An erase has no "name", so it is found by its partition. command("data") therefore
            // returns the erase of data.
            if (read["name"].asString() == name || (read["name"].isNull() && read["partition"].asString() == name))
                return c;
        }
        ADD_FAILURE() << "no command " << name;
        // Returning the whole template keeps the caller's edit well-formed after the failure is
        // recorded.
        return templ;
    }
    // A command before the final reboot: after it the device is gone.
    void add_command(const std::string& word, const std::string& name, const std::string& partition) {
        Json::Value c;
        c["command"] = word;
        c["type"] = "image";
        c["name"] = name;
        // An empty partition leaves the member out, as for a fuse command.
        if (!partition.empty()) c["partition"] = partition;
        c["group"] = "2";
        Json::Value& commands = templ["commands"];
        // Copies the last command, then overwrites its slot and appends the copy again. The new
        // command ends up just before the final one.
        Json::Value reboot = commands[commands.size() - 1];
        commands[commands.size() - 1] = c;
        commands.append(reboot);
    }
    void remove_command(const std::string& name) {
        Json::Value kept(Json::arrayValue);
        for (const Json::Value& c : templ["commands"])
            if (c["name"].asString() != name) kept.append(c);
        templ["commands"] = kept;
    }
    // A partition node anywhere in the layout.
    Json::Value& partition(const std::string& name) {
        Json::Value* found = find_node(layout, name);
        if (!found) ADD_FAILURE() << "no partition " << name;
        // On a miss the edit lands on the layout's root after the failure is recorded.
        return found ? *found : layout;
    }
    // A certificate-only firmware package in nor0's "fip" whose member bl2
    // is flashed into "bl", 64 KiB behind it.
    void with_fip() {
        // The package carries certificates only. Its single member is the template image bl2,
        // under the kind BL2_IMAGE_ID.
        Json::Value fip = parse_json(R"({"name": "fwcerts", "image": "fwcerts.bin", "io": "out", "format": "fip",
            "fip": {"certOnly": true, "images": [{"image": "bl2", "id": "BL2_IMAGE_ID"}]}})");
        templ["images"].append(fip);
        // Both flashes go onto nor0, the member's bl partition after the package's fip partition.
        // The refusal cases below break each of these in turn.
        add_command("flash", "fwcerts", "fip");
        add_command("flash", "bl2", "bl");
    }

private:
    static Json::Value& find(Json::Value& list, const char* key, const std::string& value) {
        // The const cast stops jsoncpp from inserting the key into entries that lack it.
        for (Json::Value& v : list)
            if (static_cast<const Json::Value&>(v)[key].asString() == value) return v;
        ADD_FAILURE() << "no " << value;
        return list;
    }
    static Json::Value* find_node(Json::Value& node, const std::string& name) {
        // Returns nullptr for nodes without a partitions list, which ends the recursion at leaves.
        // The const view keeps a leaf from gaining a null "partitions".
        if (!static_cast<const Json::Value&>(node)["partitions"].isArray()) return nullptr;
        for (Json::Value& c : node["partitions"]) {
            if (static_cast<const Json::Value&>(c)["name"].asString() == name) return &c;
            // The search is depth-first in list order, so the first match in that order wins,
            // flashes included.
            if (Json::Value* below = find_node(c, name)) return below;
        }
        return nullptr;
    }
};

// Writes a value as jsoncpp's indented text, the form in which every configuration file is
// written.
std::string styled(const Json::Value& v) { return Json::StyledWriter().write(v); }

// A fresh directory per run, removed with it.
class ConfigDir {
public:
    explicit ConfigDir(const Config& c) {
        // The counter, together with the process id, gives each ConfigDir in this process its own
        // directory, even within one test.
        static int serial = 0;
        root_ = testing::TempDir() + "kelvo_refusal_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
        const std::string keys = root_ + "/config/security/key/";
        write_file(root_ + "/config/flash/nand.json", styled(c.nand));
        write_file(root_ + "/config/flash/nor.json", styled(c.nor));
        write_file(root_ + "/config/partition/l.json", styled(c.layout));
        write_file(root_ + "/config/product/p.json", styled(c.product));
        write_file(root_ + "/config/security/set.json", styled(c.security));
        write_file(root_ + "/config/template/t.json", styled(c.templ));
        // The root key is created fresh for each directory, and hash.bin holds its hash, so
        // rootPkHash always matches rot.pem.
        EXPECT_TRUE(dev_keys::make_key(keys + "rot.pem"));
        write_file(keys + "hash.bin", dev_keys::root_key_hash(keys + "rot.pem"));
        // Input images of distinct sizes and fill bytes; bl2 is only packed when a case adds the
        // fip.
        write_file(root_ + "/images/boot.img", std::string(5000, 'b'));
        write_file(root_ + "/images/kernel.img", std::string(10000, 'k'));
        write_file(root_ + "/images/bl2.img", std::string(3000, '2'));
        // Raw files are written last, so a raw entry replaces a file written above, such as p.json
        // or t.json.
        for (const auto& [path, text] : c.raw) write_file(root_ + "/" + path, text);
        // The package path is the root plus ".zip", a sibling of the directory rather than a file
        // inside it.
        out_ = root_ + ".zip";
        variant_ = c.variant;
    }
    ~ConfigDir() {
        // Removes the configuration directory and any package at the end of each case, refused or
        // not.
        std::system(("rm -rf '" + root_ + "' '" + out_ + "'").c_str());
    }
    const std::string& root() const { return root_; }
    const std::string& out() const { return out_; }
    Json::Value generate() {
        Json::Value request = release_request(root_, "p", out_);
        if (!variant_.empty()) request["variant"] = variant_;
        // The request names product "p" and the package path. The result carries "error" when
        // generation fails.
        return ::generate(request);
    }

private:
    std::string root_, out_, variant_;
};

struct Case {
    const char* what;
    std::function<void(Config&)> edit;
    // ROOT is replaced by the case's directory before the log is searched. The line can be a
    // prefix of the logged line, since it is matched with find.
    std::string line;  // "ROOT" stands for the configuration directory
    // The result's "error" the case expects; a case whose configuration cannot be read passes its
    // own text.
    const char* error = "generate release package failed";
};

void expect_refused(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config;
        c.edit(config);
        ConfigDir dir(config);
        std::string line = c.line;
        // Replaces every occurrence, since a line can name several files below the root.
        for (size_t at; (at = line.find("ROOT")) != std::string::npos;) line.replace(at, 4, dir.root());
        // The snapshot is taken before generating and must not be empty, so an unreadable
        // directory cannot pass as unchanged.
        const std::string before = config_snapshot(dir.root());
        ASSERT_NE(before, "");
        Json::Value done = dir.generate();
        EXPECT_EQ(done["error"].asString(), c.error);
        // The refusal line must appear in the log, with no success line beside it.
        EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
        EXPECT_EQ(log_text().find("generated successfully"), std::string::npos);
        // A refused generation leaves no package and leaves every file of the configuration
        // directory as it was.
        EXPECT_FALSE(exists(dir.out()));
        EXPECT_EQ(config_snapshot(dir.root()), before);
    }
}

void expect_generated(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config;
        c.edit(config);
        ConfigDir dir(config);
        Json::Value done = dir.generate();
        // The log is printed on failure so the unexpected refusal shows its reason.
        EXPECT_FALSE(done.isMember("error")) << log_text();
        EXPECT_TRUE(exists(dir.out()));
    }
}

// The controls: the base and the nearest configurations that are sound.
TEST(ReleaseRefusals, SoundNeighboursGenerate) {
    // Each control differs from a refusal case below in one respect only, so a refusal is tied to
    // that respect and not to the rest of the configuration.
    expect_generated({
        {"the base configuration", [](Config&) {}, ""},
        {"a certificate-only package with its member behind it on its flash", [](Config& c) { c.with_fip(); }, ""},
        {"members of a partition and an image of their own, carried along",
         [](Config& c) {
             // Unknown members of a partition and of a template image, such as note and owner, are
             // carried along without refusal.
             c.partition("boot")["note"] = "the boot loader";
             c.image("boot")["owner"] = "platform team";
         },
         ""},
        {"one ubi image on two flashes of the same geometry",
         [](Config& c) {
             // Pointing the second flash at the NAND configuration gives both flashes the same
             // geometry, the one difference from the UBI refusal below.
             c.product["flashes"][1]["flash"] = "nand-1m";
             // Partitions a device erases before it flashes them, as a UBI image needs.
             c.layout["partitions"][0]["partitions"][2]["partitions"][1]["format"] = "ubi";
             c.layout["partitions"][1]["partitions"][2]["format"] = "ubi";
             c.templ["images"].append(parse_json(R"({"name": "ubi", "image": "ubi.img", "io": "out",
                 "format": "ubi", "ubi": [{"image": "kernel", "volume": "k", "type": "static"}]})"));
             c.add_command("flash", "ubi", "rootfs");
             c.add_command("flash", "ubi", "spare");
         },
         ""},
        // No key set for the product's algorithm: the template's key is
        // taken below the configuration's key folder, as a key set's is.
        {"template keys below the configuration's key folder",
         [](Config& c) {
             c.with_fip();
             // With keyAlg "rsa" no key set matches the product's "ecdsa", so the template's own
             // keys are used.
             c.security["keyAlg"] = "rsa";
             c.templ["security"] = parse_json(R"({"keys": [{"option": "--rot-key", "param": "rot.pem"}]})");
         },
         ""},
    });
}

TEST(ReleaseRefusals, CertificateOnlyPackageMembersOutsideItsFlashOrBeforeIt) {
    expect_refused({
        {"a member that no command flashes",
         [](Config& c) {
             c.with_fip();
             // The bl2 command is removed and the package moves into bl, so nothing at all flashes
             // bl2.
             c.remove_command("bl2");
             c.command("fwcerts")["partition"] = "bl";
         },
         "error: member \"bl2\" of certificate-only fip image \"fwcerts\" is flashed into no partition of the "
         "layout.\n"},
        {"a member on another flash",
         [](Config& c) {
             c.with_fip();
             // data lies on nand0 while the package stays in fip on nor0.
             c.command("bl2")["partition"] = "data";
         },
         "error: member \"bl2\" of certificate-only fip image \"fwcerts\" lies on flash \"nand0\", the package on "
         "flash \"nor0\".\n"},
        {"a member before the package",
         [](Config& c) {
             c.with_fip();
             // The two partitions are swapped, so the member lies in fip, before the package's bl.
             c.command("fwcerts")["partition"] = "bl";
             c.command("bl2")["partition"] = "fip";
         },
         "error: member \"bl2\" of certificate-only fip image \"fwcerts\" lies in partition \"fip\", before the "
         "package's partition \"bl\".\n"},
        {"a package that no command flashes",
         [](Config& c) {
             c.with_fip();
             // The command stops being a flash and loses its partition, but keeps the name that
             // command() finds it by.
             c.command("fwcerts")["command"] = "boot";
             c.command("fwcerts").removeMember("partition");
         },
         "error: certificate-only fip image \"fwcerts\" is flashed into no partition of the layout.\n"},
    });
}

TEST(ReleaseRefusals, PartitionNamesUniqueAndFittingTheTable) {
    expect_refused({
        {"two partitions of one name on one flash", [](Config& c) { c.partition("rootfs")["name"] = "boot"; },
         "error: partition name \"boot\" is used twice.\n"},
        {"two partitions of one name on two flashes", [](Config& c) { c.partition("spare")["name"] = "data"; },
         "error: partition name \"data\" is used twice.\n"},
        {"a partition named like a flash", [](Config& c) { c.partition("spare")["name"] = "nand0"; },
         "error: partition name \"nand0\" is used twice.\n"},
        {"a partition named like the root", [](Config& c) { c.partition("spare")["name"] = "all"; },
         "error: partition name \"all\" is the name of the partition table's root row; give the partition another "
         "name.\n"},
        {"a flash named like the root",
         [](Config& c) {
             // The layout's flash and the product's flash entry are both renamed, so they still
             // match and only the name is at fault.
             c.partition("nor0")["name"] = "all";
             c.product["flashes"][1]["name"] = "all";
         },
         "error: partition name \"all\" is the name of the partition table's root row; give the partition another "
         "name.\n"},
        // The table's field holds 32 bytes, without a terminator when full.
        {"a name of 33 bytes", [](Config& c) { c.partition("rootfs")["name"] = std::string(33, 'r'); },
         "error: partition name \"" + std::string(33, 'r') + "\" does not fit the partition table (at most 32 "
         "bytes).\n"},
        {"two names equal in their first 32 bytes",
         [](Config& c) {
             // Each name is 34 bytes. The line names the first, which also shows the two collide
             // once cut to 32.
             c.partition("rootfs")["name"] = std::string(32, 'n') + "-a";
             c.partition("spare")["name"] = std::string(32, 'n') + "-b";
         },
         "error: partition name \"" + std::string(32, 'n') + "-a\" does not fit the partition table (at most 32 "
         "bytes).\n"},
        // The field ends at the NUL: two rows "boot", both images into the first.
        {"a name holding a NUL",
         [](Config& c) {
             c.partition("rootfs")["name"] = std::string("boot\0nand", 9);
             // The kernel flash names the same text, so the NUL name is flashed to and not
             // rejected as unknown.
             c.command("kernel")["partition"] = std::string("boot\0nand", 9);
         },
         "error: partition name \"boot\\u0000nand\" holds a NUL byte, where the partition table's name field ends; "
         "give the partition a name without one.\n"},
    });
}

// A name of exactly 32 bytes fills the table's field without a NUL, and the
// download side reads it whole: the partition and the command that flashes
// it keep the name.
TEST(ReleaseRefusals, ANameOfThirtyTwoBytesFillsTheTableField) {
    // Exactly 32 bytes; the assert guards against the literal drifting from that length.
    const std::string name = "rootfs-of-exactly-thirty-two-bts";
    ASSERT_EQ(name.size(), 32u);
    Config config;
    config.partition("rootfs")["name"] = name;
    config.command("kernel")["partition"] = name;
    ConfigDir dir(config);
    Json::Value done = dir.generate();
    ASSERT_FALSE(done.isMember("error")) << log_text();

    // The table's bytes, read with unzip: the name field, then the format.
    const std::string table =
        dev_keys::shell_output("unzip -p '" + dir.out() + "' partition.bin | od -An -tx1 -v | tr -d ' \\n'");
    // Two lowercase hex digits per byte, the form od -tx1 prints once tr strips its blanks and
    // newlines.
    auto hex = [](const std::string& bytes) {
        std::string out;
        char two[3];
        for (unsigned char c : bytes) {
            snprintf(two, sizeof two, "%02x", c);
            out += two;
        }
        return out;
    };
    // The name's bytes run straight into "raw" and its NUL. No terminator sits between the 32-byte
    // name field and the format field.
    EXPECT_NE(table.find(hex(name) + hex(std::string("raw\0", 4))), std::string::npos) << table;

    // The host is shared, so its events are cleared before this download starts.
    EngineHost& host = EngineHost::instance();
    host.clear();
    Json::Value init;
    init["path"] = dir.out();
    ASSERT_EQ(host.download_init(json_text(init).c_str()), 0);
    HostEvent opened;
    // Waits for event 1, the opened package, up to the given limit. Its JSON lists the partitions
    // and commands as the download side read them.
    ASSERT_TRUE(host.wait_event(1, 20000, &opened));
    ASSERT_TRUE(opened.json["partitions"].isArray()) << opened.text;
    bool row = false, flashed = false;
    // The whole 32-byte name must come back, both as a table row and as a flash command's
    // partition.
    for (const Json::Value& p : opened.json["partitions"]) row = row || p["name"].asString() == name;
    for (const Json::Value& c : opened.json["commands"])
        flashed = flashed || (c["command"].asString() == "flash" && c["partition"].asString() == name &&
                              c["image"].asString() == "kernel.img");
    EXPECT_TRUE(row) << opened.text;
    EXPECT_TRUE(flashed) << opened.text;
}

TEST(ReleaseRefusals, UnknownImageFormatsAndIds) {
    expect_refused({
        {"a mistyped format", [](Config& c) { c.image("boot") = parse_json(R"({"name": "boot", "image": "boot.img",
                                                                               "io": "out", "format": "UBI"})"); },
         "error: unknown image format \"UBI\" of image \"boot\".\n"},
        {"a mistyped fuse format",
         [](Config& c) {
             // Secure boot is turned on, and a fuse command with no partition is added for the
             // misspelt fuse image.
             c.product["secureBoot"] = true;
             c.templ["images"].append(parse_json(R"({"name": "fuse", "image": "fuse.img", "io": "out",
                                                     "format": "fuze"})"));
             c.add_command("fuse", "fuse", "");
         },
         "error: unknown image format \"fuze\" of image \"fuse\".\n"},
        {"a command naming an image that no entry has", [](Config& c) { c.command("boot")["name"] = "ghost"; },
         "error: no image with id \"ghost\".\n"},
    });
}

TEST(ReleaseRefusals, UbiImageOnFlashesOfDifferentGeometry) {
    expect_refused({
        {"one ubi image on both flashes",
         [](Config& c) {
             // Without the product edit of the sound control, the image goes to rootfs on nand0
             // and spare on nor0. The line quotes both geometries from the flash files.
             c.templ["images"].append(parse_json(R"({"name": "ubi", "image": "ubi.img", "io": "out",
                 "format": "ubi", "ubi": [{"image": "kernel", "volume": "k", "type": "static"}]})"));
             c.add_command("flash", "ubi", "rootfs");
             c.add_command("flash", "ubi", "spare");
         },
         "error: ubi image \"ubi\" is flashed to flashes of different geometry: \"nand0\" (min I/O 2048, PEB "
         "16384) and \"nor0\" (min I/O 512, PEB 65536).\n"},
    });
}

TEST(ReleaseRefusals, LayoutsThatDoNotHoldTheirPartitions) {
    expect_refused({
        {"partitions of a part that are not a list",
         [](Config& c) { c.partition("sys")["partitions"] = parse_json(R"({"kernel": {"size": "64KiB"}})"); },
         "error: partition \"sys\" has \"partitions\" that are not a list.\n"},
        {"partitions of the layout that are not a list", [](Config& c) { c.layout["partitions"] = "nand0"; },
         "error: partition \"l\" has \"partitions\" that are not a list.\n"},
        {"a flash below the first level",
         [](Config& c) {
             // A flash node nested in sys, two levels down.
             c.partition("sys")["partitions"].append(parse_json(R"({"name": "inner", "format": "flash", "size": "16KiB"})"));
         },
         "error: partition \"inner\" of format \"flash\" lies below the first level.\n"},
        {"one flash listed twice",
         [](Config& c) { c.product["flashes"].append(parse_json(R"({"name": "nand0", "flash": "nand-1m"})")); },
         "error: flash \"nand0\" is listed twice.\n"},
    });
}

TEST(ReleaseRefusals, CommandsThatMissOrOverlapTheirPartitions) {
    expect_refused({
        {"a flash into a partition the layout lacks", [](Config& c) { c.command("boot")["partition"] = "nowhere"; },
         "error: flash command of image \"boot\" names partition \"nowhere\", which the layout lacks.\n"},
        {"an erase of a partition the layout lacks", [](Config& c) { c.command("data")["partition"] = "gone"; },
         "error: erase command names partition \"gone\", which the layout lacks.\n"},
        {"two flashes into one partition", [](Config& c) { c.command("kernel")["partition"] = "boot"; },
         "error: flash commands of images \"boot\" and \"kernel\" overlap (partitions \"boot\" and \"boot\").\n"},
        {"a flash into a container and one into its child", [](Config& c) { c.add_command("flash", "boot", "sys"); },
         "error: flash commands of images \"kernel\" and \"boot\" overlap (partitions \"kernel\" and \"sys\").\n"},
        {"a flash into a whole flash and one into its partition",
         [](Config& c) { c.add_command("flash", "bl2", "nand0"); },
         "error: flash commands of images \"partition\" and \"bl2\" overlap (partitions \"ptable\" and "
         "\"nand0\").\n"},
        {"a partition table that is not the generated one",
         [](Config& c) {
             // An input file of zeros takes the generated table's place under the same file name.
             c.image("partition") = parse_json(R"({"name": "partition", "image": "partition.bin", "io": "in"})");
             c.raw["images/partition.bin"] = std::string(2184, '\0');
         },
         "error: image \"partition\" must be the generated partition table (io \"out\", format \"aptb\").\n"},
    });
}

// The download side opens no package without its partition table "partition.bin".
TEST(ReleaseRefusals, PackagesWithoutThePartitionTable) {
    const std::string none = "error: no download command names the partition table \"partition.bin\", without "
                             "which a download cannot open the package.\n";
    expect_refused({
        {"a template without commands", [](Config& c) { c.templ["commands"] = Json::Value(Json::arrayValue); },
         none},
        {"a template that only reboots",
         [](Config& c) { c.templ["commands"] = parse_json(R"([{"command": "reboot", "group": "0"}])"); }, none},
        {"a partition table under another file name", [](Config& c) { c.image("partition")["image"] = "ptable.bin"; },
         none},
        {"another image under the table's file name",
         [](Config& c) {
             // All commands are replaced anyway, so only a boot command remains. The boot image
             // takes the table's file name, with a 5000-byte input file written for it.
             c.remove_command("partition");
             c.templ["commands"] = parse_json(R"([{"command": "boot", "type": "image", "name": "boot", "group": "0"}])");
             c.image("boot")["image"] = "partition.bin";
             c.raw["images/partition.bin"] = std::string(5000, 'b');
         },
         "error: package entry \"partition.bin\" would hold image \"boot\", not the generated partition table.\n"},
    });
}

TEST(ReleaseRefusals, ConfigurationFilesHoldOneDocumentWithoutRepeatedKeys) {
    const char* const unread = "can't read config files";
    expect_refused({
        {"text after the document", [](Config& c) { c.raw["config/product/p.json"] = styled(c.product) + "{}\n"; },
         "reading config file \"ROOT/config/product/p.json\" failed: line 21, column 1: Extra non-whitespace after "
         "JSON value.\n",
         unread},
        {"a key given twice",
         [](Config& c) {
             std::string text = styled(c.product);
             // The extra "layout" goes right after the opening brace, so the key appears twice in
             // one object.
             text.insert(text.find('{') + 1, "\"layout\": \"other\",");
             c.raw["config/product/p.json"] = text;
         },
         "reading config file \"ROOT/config/product/p.json\" failed: line 14, column 4: Duplicate key: 'layout'\n",
         unread},
    });
}

// A template's own key files (no key set for the product's "keyAlg") are
// read below the configuration's key folder, or from an absolute path as
// given; never from the host's current directory.
TEST(ReleaseRefusals, TemplateKeysBelowTheKeyFolderOrAbsolute) {
    // A key made outside the configuration directory, used as an absolute template key path and
    // removed after both checks.
    const std::string outside = testing::TempDir() + "kelvo_refusal_outside_" + std::to_string(getpid());
    ASSERT_TRUE(dev_keys::make_key(outside + "/rot.pem"));
    expect_generated({
        {"a template key given as an absolute path",
         [&](Config& c) {
             c.with_fip();
             c.security["keyAlg"] = "rsa";
             // The param is set below, since the absolute path is only known at run time.
             c.templ["security"] = parse_json(R"({"keys": [{"option": "--rot-key"}]})");
             c.templ["security"]["keys"][0]["param"] = outside + "/rot.pem";
         },
         ""},
    });
    expect_refused({
        {"a template key outside the key folder",
         [](Config& c) {
             c.with_fip();
             c.security["keyAlg"] = "rsa";
             // A relative path that climbs out of config/security/key/ is refused before any key
             // is read.
             c.templ["security"] = parse_json(R"({"keys": [{"option": "--rot-key", "param": "../rot.pem"}]})");
         },
         "error: config path \"../rot.pem\" refused: a template's key file is an absolute path, or a name below "
         "\"config/security/key/\" without \"..\".\n"},
    });
    std::system(("rm -rf '" + outside + "'").c_str());
}

// A template image's relative "path" names a file below the configuration's
// "images" folder, as a variant's does, whatever the host's current
// directory; one that would leave the folder is refused.
TEST(ReleaseRefusals, TemplateImagePathsBelowTheImagesFolder) {
    Config config;
    // A relative path is read below ROOT/images/, whatever the process's current directory.
    config.image("boot")["path"] = "alt/boot-v2.img";
    config.raw["images/alt/boot-v2.img"] = std::string(7000, 'v');
    ConfigDir dir(config);
    Json::Value done = dir.generate();
    ASSERT_FALSE(done.isMember("error")) << log_text();
    EXPECT_NE(log_text().find("Opening image \"boot\" from \"" + dir.root() + "/images/alt/boot-v2.img\" ...\n"),
              std::string::npos)
        << log_text();
    // The package entry keeps the name "boot.img" from "image" but holds the bytes from "path".
    EXPECT_EQ(dev_keys::shell_output("unzip -p '" + dir.out() + "' boot.img"), std::string(7000, 'v'));

    // The shared tail of both lines; each case supplies its path in front of it.
    const std::string line = "\" refused: a template's image \"path\" is a name below \"images/\", relative and "
                             "without \"..\"; a file elsewhere is given in the request's \"custom\".\n";
    expect_refused({
        {"an absolute template image path", [](Config& c) { c.image("boot")["path"] = "/etc/hostname"; },
         "error: config path \"/etc/hostname" + line},
        {"a template image path out of the folder", [](Config& c) { c.image("boot")["path"] = "../boot.img"; },
         "error: config path \"../boot.img" + line},
    });
}

// What a mistake's line says: the item, and what is wrong with it.
TEST(ReleaseRefusals, LinesSayWhatIsWrong) {
    // Adds a flash-information image flashed into bl. This is what reads erasedValue, and pebSize
    // as 32 bits, in the cases below.
    auto with_finf = [](Config& c) {
        c.templ["images"].append(parse_json(R"({"name": "finf", "image": "finf.img", "io": "out", "format": "finf"})"));
        c.add_command("flash", "finf", "bl");
    };
    const std::string wraps_past = "wraps: its unit takes it past 2^64 bytes.\n";
    const std::string peb_wraps = "error: \"pebSize\" \"4GiB\" of flash config \"nand-1m\" in \"ROOT/config/flash/nand.json\" "
                                  "wraps: it does not fit in the 32 bits the flash information keeps.\n";
    // The fip-kind line is matched only up to the start of its list of kinds, since the search is
    // by prefix.
    expect_refused({
        {"an erased value that is not a number",
         [&](Config& c) {
             with_finf(c);
             c.nor["erasedValue"] = "0xGG";
         },
         "error: \"erasedValue\" \"0xGG\" of flash config \"nor-512k\" in \"ROOT/config/flash/nor.json\" is not a "
         "number of at most 0xFFFFFFFF (decimal, or hexadecimal after \"0x\").\n"},
        {"an unknown firmware package member kind",
         [](Config& c) {
             c.with_fip();
             c.image("fwcerts")["fip"]["images"][0]["id"] = "BL2_IMAGE";
         },
         "error: fip member \"bl2\" has the unknown kind \"BL2_IMAGE\" (kinds: BL2U_IMAGE_ID, BL2_IMAGE_ID, "},
        {"a size whose unit wraps it", [](Config& c) { c.partition("boot")["size"] = "0x400000000000GiB"; },
         "error: \"size\" \"0x400000000000GiB\" of partition \"boot\" of layout \"l\" in "
         "\"ROOT/config/partition/l.json\" " + wraps_past},
        {"a negative size", [](Config& c) { c.partition("boot")["size"] = "-16KiB"; },
         "error: \"size\" \"-16KiB\" of partition \"boot\" of layout \"l\" in \"ROOT/config/partition/l.json\" "
         "wraps: a size cannot be negative (only \"-1\" means auto).\n"},
        {"sizes whose sum wraps",
         [](Config& c) {
             // 2^63 + 2^63 = 2^64, which wraps to 0 in 64 bits, so the sum inside sys is refused.
             c.partition("kernel")["size"] = "0x8000000000000000";
             c.partition("rootfs")["size"] = "0x8000000000000000";
         },
         "error: the sizes of the partitions in \"sys\" add up past 2^64 bytes, where they wrap.\n"},
        {"a flash size that wraps", [](Config& c) { c.nand["flashSize"] = "0x4000000000000GiB"; },
         "error: \"flashSize\" \"0x4000000000000GiB\" of flash config \"nand-1m\" in \"ROOT/config/flash/nand.json\" " +
             wraps_past},
        // Refused as the flash file is read, with or without the flash
        // information that keeps 32 bits of it.
        {"an eraseblock size that wraps 32 bits", [](Config& c) { c.nand["pebSize"] = "4GiB"; }, peb_wraps},
        {"an eraseblock size that wraps 32 bits in the flash information",
         [&](Config& c) {
             with_finf(c);
             c.nand["pebSize"] = "4GiB";
         },
         peb_wraps},
        {"no key set for the product's key algorithm",
         [](Config& c) { c.product["keyAlg"] = "ECDSA"; },
         "error: security keys not defined: no key set has \"keyAlg\" \"ECDSA\", the product's, and the template's "
         "\"security\" has no \"keys\"; add a key set with that \"keyAlg\", its \"keys\" and \"rootPkHash\" in a "
         "file below config/security/ (key sets here: \"ecdsa\").\n"},
        {"a key set without keys",
         [](Config& c) { c.security.removeMember("keys"); },
         "error: security keys not defined: the key set of \"keyAlg\" \"ecdsa\" has no \"keys\"; add them, each "
         "{\"option\": \"--rot-key\", \"param\": \"<file below config/security/key/>\"} or another key of the "
         "certificate generator.\n"},
        {"a key set without a root key",
         [](Config& c) {
             c.with_fip();
             // The only key loses its --rot-key option, so the set has keys but no root key. The
             // fip is needed to use them.
             c.security["keys"][0]["option"] = "--trusted-world-key";
         },
         "error: no root key (--rot-key) in the \"keys\" of the key set of \"keyAlg\" \"ecdsa\": add {\"option\": "
         "\"--rot-key\", \"param\": \"<key file>\"} to them.\n"},
    });
}

// The mistakes of a person typing a configuration: a number that reads as
// something else, a name that reaches nothing, a file kept twice. Each is
// refused with a line naming the file, the place and what to write, where
// it would otherwise have built another product than the one written.
const std::string kSizeForm =
    "is not a size: write a whole number of bytes, decimal or hexadecimal after \"0x\", with \"KiB\", \"MiB\" or "
    "\"GiB\" right after it or no unit (e.g. \"1MiB\", \"0x100000\"), or \"-1\" for auto.\n";
// The layout file's part of those lines, placed after the partition's name.
const std::string kLayoutFile = "of layout \"l\" in \"ROOT/config/partition/l.json\" ";

// A variant "v" of the product, which the request then names.
Json::Value& with_variant(Config& c, const std::string& members) {
    // members is spliced in after the name, so it is either empty or starts with a comma. The
    // returned reference is the variant itself.
    c.product["variants"] = parse_json("[{\"name\": \"v\"" + members + "}]");
    // The request then names the variant, so its members are read.
    c.variant = "v";
    return c.product["variants"][0];
}

TEST(ReleaseRefusals, NumbersReadWholeOrAreRefused) {
    expect_refused({
        {"a blank between a size and its unit", [](Config& c) { c.partition("boot")["size"] = "64 KiB"; },
         "error: \"size\" \"64 KiB\" of partition \"boot\" " + kLayoutFile + kSizeForm},
        {"a size of one and a half units", [](Config& c) { c.partition("rootfs")["size"] = "1.5MiB"; },
         "error: \"size\" \"1.5MiB\" of partition \"rootfs\" " + kLayoutFile + kSizeForm},
        {"a size text with a fraction", [](Config& c) { c.partition("ptable")["size"] = "16384.0"; },
         "error: \"size\" \"16384.0\" of partition \"ptable\" " + kLayoutFile + kSizeForm},
        {"a size given as a JSON real", [](Config& c) { c.partition("ptable")["size"] = 16384.0; },
         "error: \"size\" 16384.0 of partition \"ptable\" " + kLayoutFile + kSizeForm},
        {"a letter O for a zero in a virtual start", [](Config& c) { c.partition("nand0")["vstart"] = "0x1100000O"; },
         "error: \"vstart\" \"0x1100000O\" of partition \"nand0\" " + kLayoutFile + kSizeForm},
        {"a size past 64 bits", [](Config& c) { c.partition("boot")["size"] = "18446744073709551616"; },
         "error: \"size\" \"18446744073709551616\" of partition \"boot\" " + kLayoutFile +
             "wraps: it does not fit in 64 bits.\n"},
        {"an eraseblock size that is not a power of two", [](Config& c) { c.nand["pebSize"] = "96KiB"; },
         "error: \"pebSize\" \"96KiB\" of flash config \"nand-1m\" in \"ROOT/config/flash/nand.json\" is not a power of "
         "two: an eraseblock is a power of two bytes (e.g. \"64KiB\", \"128KiB\", \"256KiB\").\n"},
        {"a blank after an identifier", [](Config& c) { c.nor["devices"][0]["vendorId"] = "0x20 "; },
         "error: \"vendorId\" \"0x20 \" of device \"chip\" of flash config \"nor-512k\" in \"ROOT/config/flash/nor.json\" "
         "is not a number of at most 0xFFFF (decimal, or hexadecimal after \"0x\").\n"},
        // Without a flash-information image only the fota group read it,
        // as 0x00.
        {"an erased value that does not read, with a fota group",
         [](Config& c) {
             // A fota group over sys reads nand0's erasedValue. With no flash-information image,
             // this group is what brings the bad text to light.
             c.product["fota"] = parse_json(R"(["sys"])");
             c.nand["erasedValue"] = "FF";
         },
         "error: \"erasedValue\" \"FF\" of flash config \"nand-1m\" in \"ROOT/config/flash/nand.json\" is not a number "
         "of at most 0xFFFFFFFF (decimal, or hexadecimal after \"0x\").\n"},
        {"no erased value, with a fota group",
         [](Config& c) {
             c.product["fota"] = parse_json(R"(["sys"])");
             // Removing the value entirely gives its own line, naming the group that needs it.
             c.nand.removeMember("erasedValue");
         },
         "error: fota group \"sys\" is filled between its images with the erased value of flash \"nand0\", which flash "
         "config \"nand-1m\" in \"ROOT/config/flash/nand.json\" does not give: add its \"erasedValue\" (e.g. "
         "\"0xFF\").\n"},
        {"a group that is not a number", [](Config& c) { c.command("boot")["group"] = "2a"; },
         "error: \"group\" \"2a\" of command 4 (\"flash\" of \"boot\") of template \"t\" in \"ROOT/config/template/t.json\" "
         "is not a group: a group is a whole number, in decimal (e.g. \"2\").\n"},
        {"a variant's partition size that does not read",
         [](Config& c) { with_variant(c, R"(, "partitions": [{"name": "boot", "size": "64 KiB"}])"); },
         "error: \"size\" \"64 KiB\" of partition \"boot\" of variant \"v\" of product \"p\" in "
         "\"ROOT/config/product/p.json\" " + kSizeForm},
    });
}

TEST(ReleaseRefusals, NamesReachWhatTheyNameOrAreRefused) {
    const std::string product_file = "\"ROOT/config/product/p.json\"";
    expect_refused({
        {"a misspelt member of the product",
         [](Config& c) {
             // The flashes move to a misspelt member, so the product keeps its data under a wrong
             // name.
             c.product["flahses"] = c.product["flashes"];
             c.product.removeMember("flashes");
         },
         "error: unknown member \"flahses\" of product \"p\" in " + product_file + ": a product's members are "
         "\"flashes\", \"fota\", \"hashAlg\", \"keyAlg\", \"layout\", \"name\", \"secureBoot\", \"template\", "
         "\"variants\", \"version\", \"version-bootrom\".\n"},
        {"a misspelt member of a flash file", [](Config& c) { c.nor["pebsize"] = "64KiB"; },
         "error: unknown member \"pebsize\" of flash config \"nor-512k\" in \"ROOT/config/flash/nor.json\": a flash "
         "config's members are \"blockSize\", \"devices\", \"erasedValue\", \"flashSize\", \"minIoSize\", \"name\", "
         "\"pageSize\", \"pebSize\", \"sectorSize\", \"type\".\n"},
        {"a misspelt member of a command",
         [](Config& c) {
             // The misspelt member is added before the real one is removed, while command() can
             // still find the command by name.
             c.command("boot")["partiton"] = "boot";
             c.command("boot").removeMember("partition");
         },
         "error: unknown member \"partiton\" of command 4 (\"flash\" of \"boot\") of template \"t\" in "
         "\"ROOT/config/template/t.json\": a command's members are \"command\", \"group\", \"name\", \"partition\", "
         "\"productionOnly\", \"type\".\n"},
        {"a misspelt member of a variant",
         [](Config& c) { with_variant(c, R"(, "imgaes": [{"name": "boot", "path": "boot-v.img"}])"); },
         "error: unknown member \"imgaes\" of variant \"v\" of product \"p\" in " + product_file + ": a variant's "
         "members are \"flashes\", \"fota\", \"images\", \"layout\", \"name\", \"partitions\", \"secureBoot\", "
         "\"version\", \"version-bootrom\".\n"},
        // Members of a partition and of a template image other than theirs
        // are carried along: only a misspelling of one is refused.
        {"a misspelt member of a partition",
         [](Config& c) {
             // An unknown member is refused only when it reads as a misspelling of a known one;
             // note and owner in the controls are carried along.
             c.partition("boot")["sise"] = c.partition("boot")["size"];
             c.partition("boot").removeMember("size");
         },
         "error: member \"sise\" of partition \"boot\" " + std::string("of layout \"l\" in \"ROOT/config/partition/l.json\" ") +
             "is \"size\" misspelt: a partition's members are \"format\", \"name\", \"partitions\", \"size\", "
             "\"vstart\" (a member of another name is carried along unread).\n"},
        {"a misspelt member of a template image", [](Config& c) { c.image("boot")["pth"] = "boot-v2.img"; },
         "error: member \"pth\" of image \"boot\" of template \"t\" in \"ROOT/config/template/t.json\" is \"path\" "
         "misspelt: a template image's members are \"fip\", \"format\", \"image\", \"io\", \"lzma\", \"name\", "
         "\"path\", \"rd\", \"ubi\", \"use\" (a member of another name is carried along unread).\n"},
        {"a format in other letters", [](Config& c) { c.partition("rootfs")["format"] = "Raw"; },
         "error: \"format\" \"Raw\" of partition \"rootfs\" of layout \"l\" in \"ROOT/config/partition/l.json\" is "
         "\"raw\" in other letters: a format is read as written; write \"raw\".\n"},
        // Its partitions would vanish from the table.
        {"a part whose format is misspelt", [](Config& c) { c.partition("sys")["format"] = "prat"; },
         "error: partition \"sys\" holds \"partitions\", but its format \"prat\" is neither \"part\" nor \"flash\": "
         "give it the format \"part\".\n"},
        {"a value command that names no value", [](Config& c) { c.command("weight")["name"] = "wieght"; },
         "error: \"name\" \"wieght\" of command 1 (\"progress\" of \"wieght\") of template \"t\" in "
         "\"ROOT/config/template/t.json\" names no value: a \"progress\" command carries a member of the template's "
         "\"values\" (here \"version\", \"version-bootrom\", \"weight\").\n"},
        {"a misspelt member of the key set", [](Config& c) { c.security["rootPKHash"] = "hash.bin"; },
         "error: unknown member \"rootPKHash\" of key set of \"keyAlg\" \"ecdsa\" in \"ROOT/config/security/set.json\": "
         "a key set's members are \"keyAlg\", \"keys\", \"rootPkHash\".\n"},
        {"a variant image path that names no file",
         [](Config& c) { with_variant(c, R"(, "images": [{"name": "boot", "path": "boot-v2.img"}])"); },
         "error: variant \"v\" of product \"p\" in " + product_file + " gives image \"boot\" the path \"boot-v2.img\", "
         "which names no file: \"ROOT/images/boot-v2.img\": No such file or directory.\n"},
        {"a variant image that names no image",
         [](Config& c) { with_variant(c, R"(, "images": [{"name": "bot", "image": "boot-v.img"}])"); },
         "error: variant \"v\" of product \"p\" in " + product_file + " changes image \"bot\", which the template's "
         "\"images\" lack.\n"},
        {"a variant partition change that names no partition",
         [](Config& c) { with_variant(c, R"(, "partitions": [{"name": "bot", "size": "128KiB"}])"); },
         "error: variant \"v\" of product \"p\" in " + product_file + " changes partition \"bot\", which layout \"l\" "
         "lacks.\n"},
        {"a fota entry that names no partition", [](Config& c) { c.product["fota"] = parse_json(R"(["sys", "bot"])"); },
         "error: \"fota\" of product \"p\" in " + product_file + " names partition \"bot\", which layout \"l\" lacks.\n"},
        {"a command type that names no kind", [](Config& c) { c.command("kernel")["type"] = "img"; },
         "error: \"type\" \"img\" of command 5 (\"flash\" of \"kernel\") of template \"t\" in "
         "\"ROOT/config/template/t.json\" is not what its \"name\" is: a \"flash\" command's \"type\" is \"image\", its "
         "\"name\" the id of an image of the template's \"images\".\n"},
        {"two product files of one product",
         [](Config& c) {
             Json::Value old = c.product;
             old["version-bootrom"] = "B2";
             c.raw["config/product/p-old.json"] = styled(old);
         },
         "error: product \"p\" is defined twice, in \"ROOT/config/product/p-old.json\" and in " + product_file +
             ": a release would take one of them by the order the directory lists its files; keep one (move a copy "
             "kept as a backup out of the configuration directory).\n"},
        {"two flash files of one flash",
         [](Config& c) {
             Json::Value other = c.nand;
             other["pebSize"] = "128KiB";
             c.raw["config/flash/nand-new.json"] = styled(other);
         },
         "error: flash config \"nand-1m\" is defined twice, in \"ROOT/config/flash/nand-new.json\" and in "
         "\"ROOT/config/flash/nand.json\": a release would take one of them by the order the directory lists its "
         "files; keep one (move a copy kept as a backup out of the configuration directory).\n"},
        {"two key sets of one algorithm",
         [](Config& c) { c.raw["config/security/set-copy.json"] = styled(c.security); },
         "error: key set of \"keyAlg\" \"ecdsa\" is defined twice, in \"ROOT/config/security/set-copy.json\" and in "
         "\"ROOT/config/security/set.json\": "},
        {"two variants of one name",
         [](Config& c) {
             with_variant(c, "");
             // Appending a copy gives two variants named "v".
             c.product["variants"].append(c.product["variants"][0]);
         },
         "error: variant \"v\" of product \"p\" in " + product_file + " is defined twice: keep one.\n"},
    });
}

TEST(ReleaseRefusals, LinesSayWhatToChange) {
    expect_refused({
        // The certificate generator would fail on it with a line that names
        // neither the file nor the set.
        {"an EC key in an RSA key set",
         [](Config& c) {
             // The set and the product both use rsa, so the set is chosen, but rot.pem holds an EC
             // key.
             c.with_fip();
             c.security["keyAlg"] = "rsa";
             c.product["keyAlg"] = "rsa";
         },
         "error: key file \"ROOT/config/security/key/rot.pem\" for --rot-key in the key set of \"keyAlg\" \"rsa\" in "
         "\"ROOT/config/security/set.json\" holds an EC key, where \"keyAlg\" \"rsa\" signs with RSA keys: give it an "
         "RSA private key (PEM), or name it in a key set of its own kind's \"keyAlg\".\n"},
        {"an image file name that is not UTF-8",
         [](Config& c) {
             c.image("boot")["image"] = "boot-name.img";
             // The template is edited as text after styling, so the file holds the raw 0xFF byte
             // in the name. The input file is written under the same byte name.
             std::string text = styled(c.templ);
             text.replace(text.find("boot-name.img"), 13, "boot-\xff.img");
             c.raw["config/template/t.json"] = text;
             c.raw["images/boot-\xff.img"] = "b";
         },
         "error: image \"boot\" has the file name \"boot-\\xFF.img\", which is not UTF-8: a package names its entries "
         "in UTF-8; rename the file and its \"image\".\n"},
        {"an input image in neither images folder",
         [](Config& c) { c.image("kernel")["image"] = "kernel-v2.img"; },
         "error: open raw image \"kernel\" failed: no file \"kernel-v2.img\" in \"ROOT/images/A1/\" (the images of "
         "\"version-bootrom\" \"A1\") nor in \"ROOT/images/\".\n"},
    });
}

// The rows of a package's partition table, read with python: "name format
// size" each, the format field up to its NUL or whole.
std::string table_rows_text(const std::string& package) {
    // Rows start at byte 8 and take 68 bytes each, with their count in the little-endian word at
    // offset 4. Name is 32 bytes at 0, format 16 at 32, size a little-endian 32-bit word at 52;
    // text fields are cut at their first NUL.
    return dev_keys::shell_output(
        "unzip -p '" + package + "' partition.bin | python3 -c 'import struct, sys\n"
        "b = sys.stdin.buffer.read()\n"
        "for i in range(struct.unpack_from(\"<I\", b, 4)[0]):\n"
        "    r = 8 + 68 * i\n"
        "    field = lambda at, n: b[r + at:r + at + n].split(b\"\\0\")[0].decode()\n"
        "    print(field(0, 32), field(32, 16), struct.unpack_from(\"<I\", b, r + 52)[0])'");
}

// What was refused though it is sound: a format the table cuts, flashes
// that add up past 32 bits, a variant's change of a partition on a flash.
TEST(ReleaseRefusals, SoundConfigurationsOnceRefusedGenerate) {
    struct Sound {
        const char* what;
        std::function<void(Config&)> edit;
        // Each row is matched as a whole line of table_rows_text's output.
        std::vector<std::string> rows;  // rows the table must hold
    } cases[] = {
        // The table's format field keeps 16 bytes.
        {"a format of 22 bytes", [](Config& c) { c.partition("boot")["format"] = "raw-but-longer-than-16"; },
         {"boot raw-but-longer-t 65536"}},
        // 2 GiB each: the root row keeps the low 32 bits of their 4 GiB.
        {"flashes of 4 GiB together",
         [](Config& c) {
             // 2 GiB + 2 GiB = 2^32, whose low 32 bits are 0, so the root row's size reads 0.
             c.nand["flashSize"] = "2GiB";
             c.nor["flashSize"] = "2GiB";
         },
         {"all group 0", "nand0 flash 2147483648", "nor0 flash 2147483648"}},
        {"a variant's change of a partition directly on a flash",
         [](Config& c) { with_variant(c, R"(, "partitions": [{"name": "boot", "size": "128KiB"}])"); },
         {"boot raw 131072"}},
    };
    for (const Sound& c : cases) {
        SCOPED_TRACE(c.what);
        Config config;
        c.edit(config);
        ConfigDir dir(config);
        Json::Value done = dir.generate();
        if (done.isMember("error")) {
            // A refusal here fails the case, and the table is not read from a package that was
            // never written.
            ADD_FAILURE() << log_text();
            continue;
        }
        const std::string rows = "\n" + table_rows_text(dir.out());
        for (const std::string& row : c.rows) EXPECT_NE(rows.find("\n" + row + "\n"), std::string::npos) << rows;
    }
}

}  // namespace
