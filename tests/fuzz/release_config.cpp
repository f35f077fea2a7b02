// Release configuration directories: the input is a directory of files,
// "relative/path\n" + contents each, separated by "\n==>\n", written into a
// fresh directory; the product list is read from it, and the first product
// and variant listed are generated into a package beside it.
// Checks: nothing is written into the configuration, nor anywhere but the
// package named; descriptors stay as they were; and every package generated
// passes the release's package check again, opens for a download (the
// reader of the other side) and, as that reader decodes it, holds what any
// device needs of it (check_as_device).
#include <sys/stat.h>

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/requests.h"
#include "flash/package/package.h"
#include "fuzz_support.h"
#include "release/config_dir.h"
#include "release/package_proof.h"
#include "release/product_resolve.h"
#include "release/release_jobs.h"

namespace {

constexpr std::string_view kSeparator = "\n==>\n";

// A name the target writes below its directory: relative, no "." or ".."
// component, at most 4 levels.
bool safe_name(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.back() == '/' || name.size() > 100) return false;
    size_t parts = 0;
    for (size_t at = 0; at <= name.size();) {
        size_t end = std::min(name.find('/', at), name.size());
        std::string part = name.substr(at, end - at);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
        ++parts;
        at = end + 1;
    }
    return parts <= 4;
}

bool write_below(const std::string& root, const std::string& name, std::string_view bytes) {
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
        mkdir((root + "/" + name.substr(0, at)).c_str(), 0755);
    return fuzz::write_file(root + "/" + name, bytes);
}

// Every file below `root` with its contents.
void snapshot(const std::string& root, const std::string& prefix, std::map<std::string, std::string>& out) {
    for (const std::string& name : fuzz::entries(root + prefix)) {
        const std::string path = root + prefix + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            snapshot(root, prefix + "/" + name, out);
        else
            out[prefix + "/" + name] = fuzz::read_file(path);
    }
}

// The configuration resolved again as the release job resolves it (no
// custom paths, no erase options) and the written package checked against
// it: 0 when it passes.
int prove_again(const std::string& cfg, const std::string& product, const std::string& variant,
                const std::string& package) {
    int result = -1;
    try {
        ReleaseConfig config;
        if (release_load_config_dir(cfg) == 0 &&
            release_resolve_product(product, variant, false, false, Json::Value(), config) == 0)
            result = release_prove_package(config, package);
    } catch (const std::exception&) {
    }
    release_free_config();
    return result;
}

// The package as the download side decodes it (its command list with the
// entries' sizes, its partition rows, its entries), held to what any device
// needs of it apart from the release's own check: every image a command
// sends is there and not empty, a partition table and a fuse image of their
// sizes, every flashed plain image fits the first row of its partition's
// name in whole 4096-byte blocks, no flash or erase lands on a partition an
// earlier flash wrote, and nothing follows a reboot.
void check_as_device(const Json::Value& opened) {
    struct Row {
        std::string name;
        int flash;
        uint64_t start, size;
    };
    std::vector<Row> rows;
    int flash = -1;
    for (const Json::Value& r : opened["partitions"]) {
        const std::string type = r["type"].asString();
        if (type == "flash") flash = static_cast<int>(rows.size());
        rows.push_back({r["name"].asString(), type == "group" ? -1 : flash, r["start"].asUInt64(), r["size"].asUInt64()});
        FUZZ_CHECK(type == "group" || flash >= 0);
        if (type != "group") FUZZ_CHECK(rows.back().start + rows.back().size <= rows[flash].size);
    }
    auto find = [&](const std::string& name) -> const Row* {
        const std::string cut = name.substr(0, name.find('\0'));
        for (const Row& r : rows)
            if (r.name == cut) return &r;
        return nullptr;
    };
    std::vector<const Row*> flashed;
    auto overlaps = [&](const Row& a) {
        for (const Row* b : flashed)
            if (a.flash < 0 || (a.flash == b->flash && a.start < b->start + b->size && b->start < a.start + a.size))
                return true;
        return false;
    };
    bool rebooted = false;
    for (const Json::Value& c : opened["commands"]) {
        const std::string word = c["command"].asString();
        if (word == "reboot") {
            rebooted = true;
            continue;
        }
        FUZZ_CHECK(!rebooted);
        if (c.isMember("imageSize")) FUZZ_CHECK(c["imageSize"].asUInt() > 0);
        if (word == "fuse") FUZZ_CHECK(c["imageSize"].asUInt() == 128);
        if (word == "partition") FUZZ_CHECK(c["imageSize"].asUInt() == 2184);
        if (word != "flash" && word != "erase") continue;
        const Row* row = find(c["partition"].asString());
        FUZZ_CHECK(row != nullptr);
        FUZZ_CHECK(!overlaps(*row));
        if (word == "erase") continue;
        FUZZ_CHECK(row->flash >= 0);
        uint64_t length = 0;
        std::unique_ptr<uint8_t[]> bytes = package_read_entry(package_archive(), c["image"].asString(), length);
        FUZZ_CHECK(bytes != nullptr);
        const bool sparse = length >= 4 && bytes[0] == 0x3A && bytes[1] == 0xFF && bytes[2] == 0x26 && bytes[3] == 0xED;
        if (!sparse) FUZZ_CHECK((length + 4095) / 4096 * 4096 <= row->size);
        flashed.push_back(row);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t fds = fuzz::open_descriptors();
    {
        fuzz::TempDir base;
        const std::string top = base / "a", cfg = top + "/cfg", out = top + "/out";
        FUZZ_CHECK(mkdir(top.c_str(), 0755) == 0 && mkdir(cfg.c_str(), 0755) == 0 && mkdir(out.c_str(), 0755) == 0);
        for (std::string_view piece : fuzz::split(data, size, kSeparator)) {
            size_t end = piece.find('\n');
            if (end == std::string_view::npos) continue;
            std::string name(piece.substr(0, end));
            if (safe_name(name)) write_below(cfg, name, piece.substr(end + 1));
        }
        std::map<std::string, std::string> before, after;
        snapshot(cfg, "", before);

        fuzz::Captured quiet(1);
        ReleaseListProductsRequest list;
        list.path = cfg;
        release_list_products_work(list);
        std::string product, variant;
        if (list.products.isArray() && !list.products.empty()) {
            product = list.products[0]["name"].asString();
            if (list.products[0]["variants"].isArray() && !list.products[0]["variants"].empty())
                variant = list.products[0]["variants"][0].asString();
        }
        const std::string package = out + "/package.zip";
        ReleaseGenerateRequest generate;
        generate.path = cfg;
        generate.product = product;
        generate.variant = variant;
        generate.output = package;
        release_generate_work(generate);
        quiet.restore();

        snapshot(cfg, "", after);
        FUZZ_CHECK(before == after);
        FUZZ_CHECK(fuzz::entries(base.path()) == std::set<std::string>{"a"});
        FUZZ_CHECK((fuzz::entries(top) == std::set<std::string>{"cfg", "out"}));
        const std::set<std::string> made = fuzz::entries(out);
        FUZZ_CHECK(made.empty() || made == std::set<std::string>{"package.zip"});
        if (generate.error.empty()) {
            FUZZ_CHECK(made.size() == 1);
            fuzz::Captured quiet_check(1);
            const int proven = prove_again(cfg, product, variant, package);
            quiet_check.restore();
            if (proven != 0 && getenv("FUZZ_VERBOSE")) fprintf(stderr, "%s", quiet_check.text().c_str());
            FUZZ_CHECK(proven == 0);
            Json::Value opened;
            fuzz::Captured quiet_open(1), quiet_reads(2);
            const bool ok = package_open(package, 0, 0, opened) && package_load();
            quiet_open.restore();
            if (!ok && getenv("FUZZ_VERBOSE")) fprintf(stderr, "%s", quiet_open.text().c_str());
            FUZZ_CHECK(ok);
            check_as_device(opened);
            package_release_images();
        }
    }
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
