// Release configuration directories: the input is a directory of files,
// "relative/path\n" + contents each, separated by "\n==>\n", written into a
// fresh directory; the product list is read from it, and the first product
// and variant listed are generated into a package beside it.
// Checks: nothing is written into the configuration, nor anywhere but the
// package named; a package generated opens for a download (the reader of
// the other side); descriptors stay as they were.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/requests.h"
#include "flash/package.h"
#include "fuzz_support.h"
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
            Json::Value opened;
            fuzz::Captured quiet_open(1);
            const bool ok = package_open(package, 0, 0, opened);
            quiet_open.restore();
            if (!ok && getenv("FUZZ_VERBOSE")) fprintf(stderr, "%s", quiet_open.text().c_str());
            FUZZ_CHECK(ok);
            package_release_images();
        }
    }
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
