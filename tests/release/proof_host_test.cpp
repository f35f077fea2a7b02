// Configurations whose packages a device would take and then be programmed
// wrong by (a bricked secure-boot device, images in the wrong partition or
// none, erased bytes, a table the device refuses): each is one change to an
// example configuration, and the release refuses it through the exports
// with event 8's failure, the package check's line naming what is wrong and
// no package. The examples themselves pass the check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "release_host.h"
#include "test_util.h"

namespace {

std::string source_dir() {
    const char* src = getenv("KELVO_SOURCE_DIR");
    return src ? src : KELVO_TEST_SOURCE_DIR;
}

// An example configuration copied into a fresh directory, its JSON files
// parsed so that a case can change them, and written back before the run.
class Example {
public:
    explicit Example(const std::string& name) {
        static int serial = 0;
        root_ = testing::TempDir() + "kelvo_proof_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
        EXPECT_EQ(std::system(("cp -r '" + source_dir() + "/examples/" + name + "' '" + root_ + "'").c_str()), 0);
        const std::string list = dev_keys::shell_output("cd '" + root_ + "' && find config -name '*.json' | sort");
        for (size_t at = 0, end; at < list.size(); at = end + 1) {
            end = list.find('\n', at);
            if (end == std::string::npos) end = list.size();
            if (end > at) files_[list.substr(at, end - at)] = parse_json(read(root_ + "/" + list.substr(at, end - at)));
        }
        out_ = root_ + ".zip";
    }
    ~Example() { std::system(("rm -rf '" + root_ + "' '" + out_ + "'").c_str()); }

    // The one file below config/ whose path holds `kind` ("template", "partition", ...).
    Json::Value& file(const std::string& kind) {
        for (auto& [path, json] : files_)
            if (path.find("/" + kind + "/") != std::string::npos) return json;
        ADD_FAILURE() << "no " << kind << " file";
        return files_["none"];
    }
    Json::Value& image(const std::string& id) { return find(file("template")["images"], "name", id); }
    // The first command naming `name` as its image or, without one, as its partition.
    Json::Value& command(const std::string& name) {
        for (Json::Value& c : file("template")["commands"]) {
            const Json::Value& read = c;
            if (read["name"].asString() == name || (read["name"].isNull() && read["partition"].asString() == name))
                return c;
        }
        ADD_FAILURE() << "no command " << name;
        return files_["none"];
    }
    // A command inserted before the command at `index` of the template.
    void insert_command(Json::ArrayIndex index, const Json::Value& command) {
        Json::Value& commands = file("template")["commands"];
        Json::Value out(Json::arrayValue);
        for (Json::ArrayIndex i = 0; i < commands.size(); ++i) {
            if (i == index) out.append(command);
            out.append(commands[i]);
        }
        commands = out;
    }
    // The flash's partition at `index` of the layout.
    Json::Value& partition(Json::ArrayIndex index) { return file("partition")["partitions"][0]["partitions"][index]; }
    void write(const std::string& relative, const std::string& bytes) { write_file(root_ + "/" + relative, bytes); }

    Json::Value generate(const std::string& product, const std::string& variant = "") {
        for (auto& [path, json] : files_)
            if (path != "none") write_file(root_ + "/" + path, Json::StyledWriter().write(json));
        Json::Value request = release_request(root_, product, out_);
        if (!variant.empty()) request["variant"] = variant;
        return ::generate(request);
    }
    const std::string& out() const { return out_; }

private:
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Json::Value& find(Json::Value& list, const char* key, const std::string& value) {
        for (Json::Value& v : list)
            if (static_cast<const Json::Value&>(v)[key].asString() == value) return v;
        ADD_FAILURE() << "no " << value;
        return files_["none"];
    }
    std::string root_, out_;
    std::map<std::string, Json::Value> files_;
};

struct Case {
    const char* what;
    const char* example;  // "minimal" (product kv100, variant release) or "full" (kv200)
    std::function<void(Example&)> edit;
    std::string line;  // after "error: package check: ", or the whole line when it begins "error: "
};

Json::Value generate_example(Example& e, const std::string& example) {
    return example == "minimal" ? e.generate("kv100", "release") : e.generate("kv200");
}

void expect_refused(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Example e(c.example);
        c.edit(e);
        Json::Value done = generate_example(e, c.example);
        EXPECT_EQ(done["error"].asString(), "generate release package failed");
        const std::string line = c.line.rfind("error: ", 0) == 0 ? c.line : "error: package check: " + c.line;
        EXPECT_NE(log_text().find(line + "\n"), std::string::npos) << log_text();
        EXPECT_EQ(log_text().find("generated successfully"), std::string::npos);
        EXPECT_FALSE(exists(e.out()));
    }
}

Json::Value flash_command(const std::string& image, const std::string& partition) {
    Json::Value c;
    c["command"] = "flash";
    c["type"] = "image";
    c["name"] = image;
    c["partition"] = partition;
    c["group"] = "2";
    return c;
}

// A certificate-only package "fwcerts" with the member bl2 in a partition of
// its own right behind the package's partition "fip", and a spare
// partition "fipb" before them.
// An ext4 file system's first 4 KiB: its superblock at 1024.
std::string ext4_image() {
    std::string b(4096, '\x5a');
    auto put = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    const size_t sb = 1024;
    put(sb, 16);            // inodes
    put(sb + 4, 64);        // blocks
    put(sb + 0x14, 1);      // first data block
    put(sb + 0x18, 0);      // 1 KiB blocks
    put(sb + 0x38, 0xEF53); // magic (with the state after it)
    put(sb + 0x4C, 1);      // revision
    return b;
}

// The minimal example on a NOR flash of `peb`-byte eraseblocks whose table
// and flash information have 4 KiB partitions.
void on_nor(Example& e, const char* peb) {
    e.file("flash")["type"] = "nor";
    e.file("flash")["pebSize"] = peb;
    e.partition(0)["size"] = "4KiB";
    e.partition(1)["size"] = "4KiB";
}

// A partition of the minimal example renamed, with the command that flashes it.
std::function<void(Example&)> boot_named(const std::string& name) {
    return [name](Example& e) {
        e.partition(2)["name"] = name;
        e.command("boot")["partition"] = name;
    };
}

void cert_only(Example& e) {
    Json::Value& parts = e.file("partition")["partitions"][0]["partitions"];
    Json::Value out(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < parts.size(); ++i) {
        if (i == 2) out.append(parse_json(R"({"name": "fipb", "format": "raw", "size": "512KiB"})"));
        out.append(parts[i]);
        if (i == 2) out.append(parse_json(R"({"name": "bl2p", "format": "raw", "size": "128KiB"})"));
    }
    parts = out;
    e.image("fip")["name"] = "fwcerts";
    e.image("fwcerts")["fip"] = parse_json(R"({"certOnly": true, "images": [{"image": "bl2", "id": "BL2_IMAGE_ID"}]})");
    e.command("fip")["name"] = "fwcerts";
    e.insert_command(6, flash_command("bl2", "bl2p"));
}

TEST(ReleasePackageCheck, ExamplesAndSoundNeighboursPass) {
    const std::vector<std::pair<const char*, std::function<void(Example&)>>> sound = {
        {"minimal", [](Example&) {}},
        {"full", [](Example&) {}},
        {"full", cert_only},
        // A partition name that fills the table's field has no NUL there.
        {"minimal",
         [](Example& e) {
             e.partition(2)["name"] = std::string(32, 'b');
             e.command("boot")["partition"] = std::string(32, 'b');
         }},
        // Erasing and writing 4 KiB partitions where the eraseblock is 4 KiB.
        {"minimal",
         [](Example& e) {
             on_nor(e, "4KiB");
             e.file("partition")["partitions"][0]["partitions"].append(
                 parse_json(R"({"name": "env", "format": "raw", "size": "4KiB"})"));
             e.insert_command(7, parse_json(R"({"command": "erase", "partition": "env", "group": "2"})"));
         }},
        // An ext4 file system into a raw partition an erase command erased whole first.
        {"minimal", [](Example& e) { e.write("images/data.img", ext4_image()); }},
    };
    for (const auto& [example, edit] : sound) {
        SCOPED_TRACE(example);
        Example e(example);
        edit(e);
        Json::Value done = generate_example(e, example);
        EXPECT_FALSE(done.isMember("error")) << log_text();
        EXPECT_NE(log_text().find("Checking the package on a model of the device's flashes ...\nDone.\n"
                                  "Release package generated successfully!\n"),
                  std::string::npos)
            << log_text();
        EXPECT_TRUE(exists(e.out()));
    }
}

// What the package check found in packages that generated without it.
TEST(ReleasePackageCheck, PackagesThatProgramADeviceWrongAreRefused) {
    expect_refused({
        {"a fuse command naming another image", "full", [](Example& e) { e.command("fuse")["name"] = "bl33"; },
         "command 11 (\"fuse\" of \"bl33.bin\") fuses image \"bl33\", which is not the generated fuse image (io "
         "\"out\", format \"fuse\"): a device would burn its bytes 64-95 as its root-key hash"},
        {"a partition name holding a NUL", "full",
         [](Example& e) {
             e.partition(1)["name"] = std::string("fip\0nand", 8);
             e.command("finf")["partition"] = std::string("fip\0nand", 8);
         },
         // Refused before the package check now; the check reads the table's name up to its NUL and finds
         // "fip" where the layout has "fip\0nand" (the unit tests hold it to such a table).
         "error: partition name \"fip\\u0000nand\" holds a NUL byte, where the partition table's name field ends; "
         "give the partition a name without one."},
        {"an empty input image flashed", "minimal", [](Example& e) { e.write("images/boot.img", ""); },
         "command 6 (\"flash\" of \"boot.img\" into \"boot\") writes nothing: image \"boot.img\" is empty"},
        {"an empty generated image flashed", "minimal",
         [](Example& e) {
             e.image("boot") = parse_json(R"({"name": "boot", "image": "boot.img", "io": "out", "format": "raw"})");
         },
         "command 6 (\"flash\" of \"boot.img\" into \"boot\") writes nothing: image \"boot.img\" is empty"},
        {"an empty image packed and certified in a firmware package", "full",
         [](Example& e) { e.write("images/bl31.bin", ""); },
         "fip image \"fip\" packs member \"bl31\" (BL31_IMAGE_ID) empty"},
        {"a certificate-only package flashed into two partitions", "full",
         [](Example& e) {
             cert_only(e);
             e.insert_command(6, flash_command("fwcerts", "fipb"));
         },
         "command 6 (\"flash\" of \"fip.bin\" into \"fip\") puts certificate-only fip image \"fwcerts\" into "
         "partition \"fip\", whose table of contents then points member \"bl2\" (BL2_IMAGE_ID) at 0x1c0000 of flash "
         "\"nand0\", which holds bytes no command wrote"},
        {"an erase of a partition flashed before", "full",
         [](Example& e) {
             Json::Value erase;
             erase["command"] = "erase";
             erase["partition"] = "rd";
             erase["group"] = "2";
             e.insert_command(9, erase);
         },
         "command 10 (\"erase\" of \"rd\") erases bytes 0xc0000-0xd0000 of flash \"nand0\", which command 7 "
         "(\"flash\" of \"rd.img\" into \"rd\") wrote"},
        {"a fixed size that is not whole eraseblocks", "full", [](Example& e) { e.partition(2)["size"] = "500KiB"; },
         "partition \"fip\" (start 0x40000, 0x7d000 bytes) does not start and end on the 0x20000-byte eraseblocks of "
         "flash \"nand0\", and it lies on a NAND flash"},
        // Refused by the generator now, as any UBI image in a partition a device does not erase.
        {"a UBI image in a raw partition off the eraseblocks of a NOR flash", "full",
         [](Example& e) {
             e.file("flash")["type"] = "nor";
             e.partition(4)["partitions"][0]["size"] = "1000KiB";
             e.partition(4)["partitions"][1]["format"] = "raw";
             Json::Value kept(Json::arrayValue);
             for (const Json::Value& c : e.file("template")["commands"])
                 if (c["command"].asString() != "erase") kept.append(c);
             e.file("template")["commands"] = kept;
         },
         "error: image \"rootfs\" is a ubi image, which a device must write into erased blocks, but partition "
         "\"rootfs\" has the format \"raw\", which a device flashes without erasing it first (blocks of an earlier "
         "programming would stay): give the partition the format \"ubi\", or erase it with an \"erase\" command "
         "before the \"flash\"."},
        {"the partition command naming another image", "full",
         [](Example& e) { e.command("partition")["name"] = "finf"; },
         "command 3 (\"partition\" of \"finf.img\") sets a partition table other than partition.bin"},
        {"a command after the reboot", "minimal",
         [](Example& e) { e.insert_command(6, parse_json(R"({"command": "reboot", "group": "2"})")); },
         "command 8 (\"erase\" of \"data\") follows the reboot of command 7: the device is gone by then"},
    });
}

// A UBI image or an ext4 file system goes into erased blocks, and a device
// erases a partition before it flashes it only for the formats "ubi" and
// "ext4": elsewhere blocks of an earlier programming stay.
TEST(ReleasePackageCheck, ImagesThatNeedErasedBlocksGoWhereTheDeviceErases) {
    auto line = [](const char* image, const char* kind, const char* partition) {
        return std::string("error: image \"") + image + "\" is a " + kind +
               " image, which a device must write into erased blocks, but partition \"" + partition +
               "\" has the format \"raw\", which a device flashes without erasing it first (blocks of an earlier "
               "programming would stay): give the partition the format \"" + kind +
               "\", or erase it with an \"erase\" command before the \"flash\".";
    };
    expect_refused({
        {"a UBI image in a raw partition", "full", [](Example& e) { e.partition(4)["partitions"][1]["format"] = "raw"; },
         line("rootfs", "ubi", "rootfs")},
        {"an ext4 file system in a raw partition", "minimal", [](Example& e) { e.write("images/boot.img", ext4_image()); },
         line("boot", "ext4", "boot")},
        {"an ext4 file system in a raw partition erased after its flash", "minimal",
         [](Example& e) {
             e.write("images/data.img", ext4_image());
             Json::Value& commands = e.file("template")["commands"];
             std::swap(commands[6], commands[7]);
         },
         line("data", "ext4", "data")},
    });
}

// One rule for erasing and writing on every flash kind: a device erases its
// flash's eraseblocks ("pebSize") before it writes as for an erase command,
// so a partition written or erased must start and end on them.
TEST(ReleasePackageCheck, PartitionsWrittenOrErasedLieOnEraseblocksOfEveryFlashKind) {
    expect_refused({
        {"two partitions flashed within one eraseblock of a NOR flash", "minimal",
         [](Example& e) { on_nor(e, "64KiB"); },
         "partition \"ptable\" (start 0x0, 0x1000 bytes) does not start and end on the 0x10000-byte eraseblocks of "
         "flash \"nand0\", and a flash command writes it"},
        {"a partition erased within one eraseblock of a NOR flash", "minimal",
         [](Example& e) {
             on_nor(e, "64KiB");
             e.partition(0)["size"] = "64KiB";
             e.partition(1)["size"] = "64KiB";
             e.partition(3)["size"] = "4KiB";
         },
         "partition \"data\" (start 0x120000, 0x1000 bytes) does not start and end on the 0x10000-byte eraseblocks "
         "of flash \"nand0\", and an erase command erases it"},
        {"a partition flashed on a NOR flash that gives no eraseblock size", "minimal",
         [](Example& e) {
             on_nor(e, "0");
             e.file("flash").removeMember("pebSize");
         },
         "partition \"ptable\" must start and end on eraseblocks (a flash command writes it), but flash \"nand0\" "
         "gives no eraseblock size (\"pebSize\")"},
        {"a group updated over the air that ends inside an eraseblock of a NOR flash", "full",
         [](Example& e) {
             e.file("flash")["type"] = "nor";
             e.partition(4)["size"] = "3100KiB";
         },
         "partition \"sys\" (start 0xe0000, 0x307000 bytes) does not start and end on the 0x20000-byte eraseblocks "
         "of flash \"nand0\", and an over-the-air update writes it"},
    });
}

// The upload of "all" writes each partition as upload/<name>.<format> on the
// host: names that cannot be such a file are refused where they are read.
TEST(ReleasePackageCheck, PartitionNamesThatCannotBeFilesAreRefused) {
    auto line = [](const std::string& shown) {
        return "error: partition name \"" + shown +
               "\" cannot be a file name on the host, where an upload of \"all\" writes each partition as "
               "upload/<name>.<format>; give the partition a name without \"/\", \"\\\" or control bytes, other "
               "than \".\" and \"..\".";
    };
    expect_refused({
        {"a name with a slash", "minimal", boot_named("a/b"), line("a/b")},
        {"the name ..", "minimal", boot_named(".."), line("..")},
        {"the name .", "minimal", boot_named("."), line(".")},
        {"a name with a backslash", "minimal", boot_named("a\\b"), line("a\\b")},
        {"a name with a tab", "minimal", boot_named("a\tb"), line("a\\u0009b")},
        {"a format with a slash", "minimal", [](Example& e) { e.partition(2)["format"] = "raw/x"; },
         "error: partition \"boot\" has the format \"raw/x\", which cannot end a file name on the host, where an "
         "upload of \"all\" writes each partition as upload/<name>.<format>; give it a format without \"/\", "
         "\"\\\" or control bytes."},
    });
}

}  // namespace
