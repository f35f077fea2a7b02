// Firmware image packages: member offsets of certificate-only packages, and
// packages made by the in-process certificate generator and packer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "json_expect.h"

#include "config_fixture.h"
#include "dev_keys.h"
#include "release/generators.h"
#include "platform/unique_fd.h"
#include "release/image_factory.h"

namespace {

using test_json::parse;

// A package "fwcerts" in partition "fip" at 0x10000 of flash "nor" with
// members around it, and a second flash "nand".
Release offsets_release() {
    Release release;
    release.description = parse(R"({
      "commands": [
        {"command": "flash", "type": "image", "name": "fwcerts", "partition": "fip"},
        {"command": "flash", "type": "image", "name": "bl31", "partition": "bl31"},
        {"command": "flash", "type": "image", "name": "bl33", "partition": "nowhere"},
        {"command": "flash", "type": "image", "name": "twice", "partition": "bl31"},
        {"command": "flash", "type": "image", "name": "twice", "partition": "late"},
        {"command": "flash", "type": "value", "name": "bl2", "partition": "bl2"},
        {"command": "flash", "type": "image", "name": "same", "partition": "fip"},
        {"command": "flash", "type": "image", "name": "early", "partition": "bl2"},
        {"command": "flash", "type": "image", "name": "other", "partition": "far"}]})");
    auto row = [](const char* name, const char* format, uint64_t start) {
        LayoutRow r;
        r.name = name;
        r.format = format;
        r.start = start;
        return r;
    };
    release.partitions = {row("all", "group", 0),      row("nor", "flash", 0),      row("fip", "raw", 65536),
                          row("bl31", "raw", 327680),  row("bl2", "raw", 4096),     row("late", "raw", 1048576),
                          row("nand", "flash", 0),     row("far", "raw", 2097152)};
    return release;
}

Json::Value fip_entry(const std::string& images) {
    return parse(R"({"name": "fwcerts", "format": "fip", "fip": {"certOnly": true, "images": )" + images + "}}");
}

TEST(FipOffsets, MemberOffsetsFromTheirPartitionsRelativeToThePackage) {
    Release release = offsets_release();
    Json::Value entry = fip_entry(R"([
        {"image": "bl31", "id": "BL31_IMAGE_ID"},
        {"image": "twice", "id": "BL32_IMAGE_ID"},
        {"image": "same", "id": "CP_IMAGE_ID"}])");
    int rc = -1;
    std::string printed = captured_stdout([&] { rc = fip_compute_member_offsets(entry, release, "fwcerts"); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(printed, "");
    const Json::Value& m = entry["fip"]["images"];
    EXPECT_EQ(m[0]["offset"].asUInt(), 262144u);             // 0x40000 behind the package
    EXPECT_EQ(m[1]["offset"].asUInt(), 1048576u - 65536u);   // the last command in order decides
    EXPECT_EQ(m[2]["offset"].asUInt(), 0u);                  // same partition as the package (the packer refuses it)
    EXPECT_TRUE(m[0]["offset"].isUInt());
}

// An offset is where the boot ROM reads the member whose hash the
// certificate holds: one that does not point at the member fails, never wraps.
TEST(FipOffsets, MembersTheOffsetCannotReachFailThePackage) {
    struct Case {
        const char* member;
        const char* package_partition;
        std::string printed;
    } cases[] = {
        {"bl33", "fip",
         "error: member \"bl33\" of certificate-only fip image \"fwcerts\" is flashed into no partition of the "
         "layout.\n"},
        // Only "image" commands place an image.
        {"bl2", "fip",
         "error: member \"bl2\" of certificate-only fip image \"fwcerts\" is flashed into no partition of the "
         "layout.\n"},
        {"early", "fip",
         "error: member \"early\" of certificate-only fip image \"fwcerts\" lies in partition \"bl2\", before the "
         "package's partition \"fip\".\n"},
        {"other", "fip",
         "error: member \"other\" of certificate-only fip image \"fwcerts\" lies on flash \"nand\", the package on "
         "flash \"nor\".\n"},
        {"bl31", "nowhere",
         "error: certificate-only fip image \"fwcerts\" is flashed into no partition of the layout.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        Release release = offsets_release();
        release.description["commands"][0]["partition"] = c.package_partition;
        Json::Value entry = fip_entry(std::string(R"([{"image": "bl31", "id": "BL31_IMAGE_ID"}, {"image": ")") +
                                      c.member + R"(", "id": "BL33_IMAGE_ID"}])");
        int rc = 0;
        EXPECT_EQ(captured_stdout([&] { rc = fip_compute_member_offsets(entry, release, "fwcerts"); }), c.printed);
        EXPECT_EQ(rc, -1);
    }
}

TEST(FipOffsets, UnreadableStartsLeaveNoOffsetAndFailThePackage) {
    Release release = offsets_release();
    (*release.partitions)[3].start = uint64_t(1) << 32;
    Json::Value entry = fip_entry(R"([{"image": "bl31", "id": "BL31_IMAGE_ID", "offset": 5}])");
    int rc = 0;
    EXPECT_EQ(captured_stdout([&] { rc = fip_compute_member_offsets(entry, release, "fwcerts"); }),
              "error: start of partition \"bl31\" does not fit in 32 bits.\n");
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(entry["fip"]["images"][0].isMember("offset"));
    // The member itself opens; the package still fails before any tool runs.
    TempTree tree;
    tree.write("bl31.bin", "bl31");
    release.description["images"] = parse(R"([{"name": "bl31", "io": "in", "image": "bl31.bin"}])");
    release.description["images"][0]["path"] = tree.root() + "/bl31.bin";
    captured_stdout([&] { EXPECT_EQ(image_generate_fip(entry["fip"], release, -1, 1), -1); });
    EXPECT_NE(release_image_file(release, "bl31"), nullptr);

    // Partitions not laid out: nothing computed, and nothing thrown.
    Release tree_only = offsets_release();
    tree_only.partitions.reset();
    tree_only.description["partitions"] = parse(R"({"name": "root", "children": []})");
    EXPECT_EQ(captured_stdout([&] { rc = fip_compute_member_offsets(entry, tree_only, "fwcerts"); }),
              "error: partitions are not laid out when computing the offsets of a certificate-only package.\n");
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(entry["fip"]["images"][0].isMember("offset"));
}

// Two members of the trusted-boot chain, signed with a key set that names
// four of the eight keys.
class FipGeneration : public testing::Test {
protected:
    TempTree tree;
    Release release;
    Json::Value& description = release.description;
    std::map<std::string, std::string> key_files;  // path -> bytes before the run
    void SetUp() override {
        tree.write("images/bl2.bin", std::string(1000, '2'));
        tree.write("images/bl31.bin", std::string(3001, '3'));
        description = parse(R"({
          "security": {"keyAlg": "ecdsa", "hashAlg": "sha256"},
          "images": [{"name": "bl2", "io": "in", "image": "bl2.bin"},
                     {"name": "bl31", "io": "in", "image": "bl31.bin"}]})");
        description["images"][0]["path"] = tree.root() + "/images/bl2.bin";
        description["images"][1]["path"] = tree.root() + "/images/bl31.bin";
        for (const char* key : {"rot-key", "trusted-world-key", "non-trusted-world-key", "soc-fw-key"}) {
            Json::Value k;
            k["option"] = std::string("--") + key;
            k["param"] = tree.root() + "/keys/" + key + ".pem";
            description["security"]["keys"].append(k);
            tree.mkdirs("keys");
            ASSERT_TRUE(dev_keys::make_key(k["param"].asString()));
            key_files[k["param"].asString()] = read_file(k["param"].asString());
        }
        unlink((tree.root() + "/keys/.keep").c_str());
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The key directory holds the same files with the same bytes.
    void expect_keys_untouched() {
        std::string listing = command_output("ls -A '" + tree.root() + "/keys'");
        EXPECT_EQ(listing, "non-trusted-world-key.pem\nrot-key.pem\nsoc-fw-key.pem\ntrusted-world-key.pem\n");
        for (const auto& [path, bytes] : key_files) EXPECT_EQ(read_file(path), bytes) << path;
    }
    // The public key a DER certificate carries, and a PEM key's, as openssl prints them.
    std::string cert_public_key(const std::string& der) {
        tree.write("cert.der", der);
        return command_output("openssl x509 -inform DER -noout -pubkey -in '" + tree.root() + "/cert.der'");
    }
    std::string key_public_key(const std::string& pem_path) {
        return command_output("openssl pkey -pubout -in '" + pem_path + "'");
    }
    // The package's entries as an independent reader sees them: uuid -> payload.
    std::map<std::string, std::string> entries(const std::string& package) {
        std::string path = tree.root() + "/package.fip";
        tree.write("package.fip", package);
        std::istringstream listing(command_output("python3 " KELVO_SOURCE_DIR "/tests/common/fip_parse.py '" + path + "'"));
        std::map<std::string, std::string> out;
        std::string word, uuid;
        uint64_t offset, size, flags;
        while (listing >> word)
            if (word == "entry" && listing >> uuid >> offset >> size >> flags) out[uuid] = package.substr(offset, size);
        return out;
    }

    std::string subject(const std::string& der) {
        tree.write("cert.der", der);
        return command_output("openssl x509 -inform DER -noout -subject -in '" + tree.root() + "/cert.der'");
    }
};

TEST_F(FipGeneration, MembersAndTheirChainOfTrustArePacked) {
    Json::Value fip = parse(R"({"images": [{"image": "bl31", "id": "BL31_IMAGE_ID"},
                                          {"image": "bl2", "id": "BL2_IMAGE_ID"}]})");
    UniqueFd out = release_open_scratch();
    ASSERT_TRUE(out.valid());
    // A shared member left anywhere is rewound before each tool reads it.
    captured_stdout([&] { ASSERT_EQ(image_open_or_generate("bl31", release, 1), 0); });
    lseek(release_image_file(release, "bl31")->fd.get(), 77, SEEK_SET);
    int rc = -2;
    captured_stdout([&] { rc = image_generate_fip(fip, release, out.get(), 1); });
    ASSERT_EQ(rc, 0);

    auto toc = entries(read_whole_fd(out.get()));
    ASSERT_EQ(toc.size(), 6u);
    EXPECT_EQ(toc["5FF9EC0B-4D22-3E4D-A544-C39D81C73F0A"], std::string(1000, '2'));
    EXPECT_EQ(toc["47D4086D-4CFE-9846-9B95-2950CBBD5A00"], std::string(3001, '3'));
    std::map<std::string, std::string> by_subject;  // subject -> certificate
    for (const auto& e : toc)
        if (e.second[0] == 0x30) by_subject[subject(e.second)] = e.second;
    ASSERT_EQ(by_subject.size(), 4u);
    auto cert = [&](const std::string& cn) {
        for (const auto& [s, der] : by_subject)
            if (s.find(cn) != std::string::npos) return der;
        ADD_FAILURE() << "no certificate " << cn;
        return std::string();
    };
    // Each is made with the key set's key from its file: the root key signs
    // the trusted-boot and trusted-key certificates, the named world key the
    // SoC key certificate; the soc-fw key signs the SoC content certificate.
    const std::string keys = tree.root() + "/keys/";
    EXPECT_EQ(cert_public_key(cert("Trusted Boot FW Certificate")), key_public_key(keys + "rot-key.pem"));
    EXPECT_EQ(cert_public_key(cert("Trusted Key Certificate")), key_public_key(keys + "rot-key.pem"));
    EXPECT_EQ(cert_public_key(cert("SoC Firmware Key Certificate")), key_public_key(keys + "trusted-world-key.pem"));
    EXPECT_EQ(cert_public_key(cert("SoC Firmware Content Certificate")), key_public_key(keys + "soc-fw-key.pem"));
    // Nothing is written into the key set's directory.
    expect_keys_untouched();
}

// A key file the key set names but that is missing, or a key set without a
// root key: the package fails naming it before any tool runs, and nothing is
// made up in the configuration directory.
TEST_F(FipGeneration, MissingKeyFilesFailThePackage) {
    Json::Value fip = parse(R"({"images": [{"image": "bl2", "id": "BL2_IMAGE_ID"}]})");
    const std::string keys = tree.root() + "/keys/";
    const std::string missing = keys + "trusted-world-key.pem";
    ASSERT_EQ(rename(missing.c_str(), (tree.root() + "/twk.pem").c_str()), 0);
    key_files.erase(missing);
    UniqueFd out = release_open_scratch();
    int rc = 0;
    std::string printed = captured_stdout([&] { rc = image_generate_fip(fip, release, out.get(), 1); });
    EXPECT_EQ(rc, -1);
    auto last_line = [](const std::string& text) {
        size_t from = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
        return from == std::string::npos ? text : text.substr(from + 1);
    };
    EXPECT_EQ(last_line(printed), "error: key file \"" + missing +
                                      "\" for --trusted-world-key cannot be opened: No such file or directory.\n");
    EXPECT_EQ(read_whole_fd(out.get()), "");
    EXPECT_EQ(command_output("ls -A '" + keys + "'"), "non-trusted-world-key.pem\nrot-key.pem\nsoc-fw-key.pem\n");

    ASSERT_EQ(rename((tree.root() + "/twk.pem").c_str(), missing.c_str()), 0);
    description["security"]["keys"].removeIndex(0, nullptr);  // the root key
    printed = captured_stdout([&] { rc = image_generate_fip(fip, release, out.get(), 1); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(last_line(printed), "error: no root key (--rot-key) in the template's \"security\" \"keys\": add "
                                  "{\"option\": \"--rot-key\", \"param\": \"<key file>\"} to them.\n");
    EXPECT_EQ(read_whole_fd(out.get()), "");
}

TEST_F(FipGeneration, CertificateOnlyPackageRecordsOffsetsInsteadOfImages) {
    Json::Value fip = parse(R"({"certOnly": true, "callBoot2": true,
                               "images": [{"image": "bl2", "id": "BL2_IMAGE_ID", "offset": 262144}]})");
    UniqueFd out = release_open_scratch();
    int rc = -2;
    captured_stdout([&] { rc = image_generate_fip(fip, release, out.get(), 1); });
    ASSERT_EQ(rc, 0);
    std::string package = read_whole_fd(out.get());
    EXPECT_EQ(package.substr(8, 8), std::string("\0\0\0\0\1\0\0\0", 8));  // platform flag
    std::string path = tree.root() + "/package.fip";
    tree.write("package.fip", package);
    std::string listing = command_output("python3 " KELVO_SOURCE_DIR "/tests/common/fip_parse.py '" + path + "'");
    EXPECT_NE(listing.find("entry 5FF9EC0B-4D22-3E4D-A544-C39D81C73F0A 262144 1000 "), std::string::npos)
        << listing;
    EXPECT_EQ(package.find(std::string(1000, '2')), std::string::npos);  // the image itself is not carried
}

// The tools keep the last image of a kind: the first would be left out.
TEST_F(FipGeneration, TwoMembersOfOneKindFailThePackage) {
    Json::Value fip = parse(R"({"images": [{"image": "bl2", "id": "BL2_IMAGE_ID"},
                                          {"image": "bl31", "id": "BL2_IMAGE_ID"}]})");
    UniqueFd out = release_open_scratch();
    int rc = 0;
    std::string printed = captured_stdout([&] { rc = image_generate_fip(fip, release, out.get(), 1); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(printed.find("error: fip image holds two members of kind \"BL2_IMAGE_ID\".\n"), std::string::npos)
        << printed;
    EXPECT_EQ(read_whole_fd(out.get()), "");
}

TEST_F(FipGeneration, FailingCertificateGeneratorSkipsThePacker) {
    description["security"]["keyAlg"] = "dsa";
    Json::Value fip = parse(R"({"images": [{"image": "bl2", "id": "BL2_IMAGE_ID"}]})");
    UniqueFd out = release_open_scratch();
    int rc = 0;
    std::string printed = captured_stdout([&] { rc = image_generate_fip(fip, release, out.get(), 1); });
    EXPECT_NE(rc, 0);
    EXPECT_NE(printed.find("ERROR:   Invalid key algorithm 'dsa'"), std::string::npos) << printed;
    EXPECT_EQ(read_whole_fd(out.get()), "");
}

}  // namespace
