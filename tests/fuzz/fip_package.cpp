// Firmware packages read by the package tool: the ToC header, entries,
// offsets and sizes, images of known and unknown UUIDs.
// Checks: "info" and "unpack" take the same packages; what "unpack" writes
// is exactly the images a reader written here finds in the ToC, each in its
// own file inside the output directory and nothing elsewhere; the unpacked
// images packed again with "create" give a package that holds the same
// images under the same UUIDs.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/common/tool_invocation.h"

namespace {

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

std::string uuid_text(const uint8_t* u) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += digits[u[i] >> 4];
        s += digits[u[i] & 15];
    }
    return s;
}

// The images of a package by UUID, read from its ToC here; false when the
// package is not whole (no terminator, an image past the end, a UUID twice).
bool read_toc(const std::string& pkg, std::map<std::string, std::string>& images) {
    const auto* d = reinterpret_cast<const uint8_t*>(pkg.data());
    if (pkg.size() < 16 || le64(d) % (uint64_t(1) << 32) != 0xAA640001u) return false;
    for (size_t pos = 16; pos + 40 <= pkg.size(); pos += 40) {
        const uint8_t* e = d + pos;
        if (std::all_of(e, e + 16, [](uint8_t b) { return b == 0; })) return true;
        uint64_t offset = le64(e + 16), size = le64(e + 24);
        if (offset > pkg.size() || size > pkg.size() - offset) return false;
        if (!images.emplace(uuid_text(e), pkg.substr(offset, size)).second) return false;
    }
    return false;
}

int run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    fuzz::Captured out(1);
    return fiptool_main(static_cast<int>(args.size()), argv.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t fds = fuzz::open_descriptors();
    {
        const std::string pkg(reinterpret_cast<const char*>(data), size);
        fuzz::TempDir dir;
        const std::string path = dir / "fip.bin", out = dir / "out";
        FUZZ_CHECK(fuzz::write_file(path, pkg));
        FUZZ_CHECK(mkdir(out.c_str(), 0755) == 0);

        std::map<std::string, std::string> images;
        const bool whole = read_toc(pkg, images);
        const int info = run_tool({"fiptool", "info", path});
        const int unpack = run_tool({"fiptool", "unpack", "--force", "--out", out, path});
        FUZZ_CHECK(info == unpack);
        FUZZ_CHECK(unpack != 0 || whole);
        FUZZ_CHECK((fuzz::entries(dir.path()) == std::set<std::string>{"fip.bin", "out"}));
        if (unpack == 0) {
            // Known images go to "<option>.bin", the others to "<uuid>.bin".
            std::multiset<std::string> want, got;
            for (const auto& [uuid, bytes] : images) want.insert(bytes);
            std::vector<std::string> args{"fiptool", "create"};
            std::vector<UniqueFd> keep;
            for (const std::string& name : fuzz::entries(out)) {
                std::string bytes = fuzz::read_file(out + "/" + name);
                got.insert(bytes);
                std::string stem = name.substr(0, name.size() - 4);
                keep.push_back(fuzz::memory_file(bytes));
                std::string fd = std::to_string(keep.back().get());
                if (images.count(stem)) {
                    FUZZ_CHECK(images[stem] == bytes);
                    args.insert(args.end(), {"--blob", "uuid=" + stem + ",file=" + fd});
                } else {
                    args.insert(args.end(), {"--" + stem, fd});
                }
            }
            FUZZ_CHECK(got == want);
            UniqueFd packed(memfd_create("packed", MFD_CLOEXEC));
            args.push_back(std::to_string(packed.get()));
            FUZZ_CHECK(run_tool(args) == 0);
            std::map<std::string, std::string> again;
            FUZZ_CHECK(read_toc(fuzz::read_all(packed.get()), again));
            FUZZ_CHECK(again == images);
        }
    }
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
