// What a download's init and start cost for a large release package: the
// wall time of each (and of a start after a stop), and the space of the
// anonymous files the engine holds once the start is done (a copy of the
// package, where it keeps one), with the machine's load. The space held is
// what the file system allocated for them less the extents they share with
// another file (a clone of the package shares all of its own). The package
// is one stored image of MIB MiB beside its download.json and partition.bin,
// written in PACKAGE_DIR (default: the temporary directory); the engine's
// temporary files go to $TMPDIR.
// Usage: package_open [MIB [ROUNDS [PACKAGE_DIR]]] (default 1024 3, --help).
// Built against another tree's engine (the same source), it gives the
// figures before a change.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "bench_args.h"
#include "flash/package/package.h"
#include "package_fixture.h"

namespace {

const char kUsage[] =
    "usage: package_open [MIB [ROUNDS [PACKAGE_DIR]]]\n"
    "\n"
    "Writes a release package holding one stored image of MIB MiB (default 1024) in\n"
    "PACKAGE_DIR (default: the temporary directory), then ROUNDS times (default 3) opens\n"
    "it as a download init does, rebuilds its command list as a start does, and again as\n"
    "a start after a stop does; prints the wall time of each, the space of the anonymous\n"
    "files the engine holds after the start (in $TMPDIR or beside the package: allocated,\n"
    "shared with another file as a clone is, and held by them alone), and the machine's\n"
    "load. The page cache is left as it is: the package was just written, so its bytes are\n"
    "read from memory.\n";

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

// The engine's own output goes nowhere while it is measured.
class Quiet {
public:
    Quiet() {
        fflush(stdout);
        fflush(stderr);
        out_ = dup(1);
        err_ = dup(2);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~Quiet() {
        fflush(stdout);
        fflush(stderr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }

private:
    int out_, err_;
};

// The files this process holds open that have no name: where they are and
// the bytes they take on their file systems.
struct Anonymous {
    size_t files = 0;
    unsigned long long bytes = 0;  // allocated, as du counts them
    unsigned long long shared = 0;  // of those, in extents another file shares (a clone's)
    unsigned long long length = 0;
    bool mapped = true;  // every file's extents were read (else all of their bytes count as held)
    std::string where;
};

// The bytes of `fd`'s extents that another file shares (a reflink), from the
// file system's extent map; false when it has none to give (tmpfs).
bool shared_bytes(int fd, unsigned long long& shared) {
    constexpr unsigned kExtents = 256;
    std::vector<unsigned char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    shared = 0;
    for (unsigned long long start = 0;;) {
        memset(buffer.data(), 0, buffer.size());
        auto* map = reinterpret_cast<fiemap*>(buffer.data());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtents;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
        if (map->fm_mapped_extents == 0) return true;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            if (e.fe_flags & FIEMAP_EXTENT_SHARED) shared += e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) return true;
            start = e.fe_logical + e.fe_length;
        }
    }
}

Anonymous anonymous_files() {
    Anonymous a;
    std::set<std::pair<dev_t, ino_t>> seen;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return a;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::string t(target);
        if (t.find(" (deleted)") == std::string::npos || t[0] != '/') continue;
        struct stat st {};
        if (fstat(atoi(e->d_name), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!seen.insert({st.st_dev, st.st_ino}).second) continue;  // another descriptor of one file
        ++a.files;
        unsigned long long allocated = static_cast<unsigned long long>(st.st_blocks) * 512, shared = 0;
        a.bytes += allocated;
        if (shared_bytes(atoi(e->d_name), shared))
            a.shared += std::min(shared, allocated);
        else
            a.mapped = false;
        a.length += static_cast<unsigned long long>(st.st_size);
        a.where = t.substr(0, t.rfind('/'));
    }
    closedir(dir);
    return a;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int exit_code = bench::help_or_refusal(argc, argv, 3, kUsage);
    if (exit_code >= 0) return exit_code;
    unsigned long long mib = 1024, rounds = 3;
    if ((argc > 1 && !bench::number_arg(argv[1], "MIB", 1, 4000, mib)) ||
        (argc > 2 && !bench::number_arg(argv[2], "ROUNDS", 1, 100, rounds)))
        return 2;
    // Writing the package about 4 ms a MiB, a round about 1 ms a MiB.
    bench::announce(double(mib) * (0.004 + 0.001 * double(rounds)) + 1);

    std::string packageDir;
    TempDir made;
    if (argc > 3) {
        char tmpl[4096];
        snprintf(tmpl, sizeof tmpl, "%s/kelvo-bench-XXXXXX", argv[3]);
        if (mkdtemp(tmpl) == nullptr) {
            fprintf(stderr, "cannot make a directory in %s\n", argv[3]);
            return 1;
        }
        packageDir = tmpl;
    }
    std::string path = packageDir.empty() ? made.file("bench.zip") : packageDir + "/bench.zip";
    {
        std::string image(static_cast<size_t>(mib) << 20, '\0');
        for (size_t i = 0; i < image.size(); i += 4096) image[i] = static_cast<char>(i >> 12);
        std::vector<AptbRow> rows = {{"all", "group", 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
                                     {"nand", "flash", 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 1},
                                     {"system", "raw", 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 2}};
        bool written = write_zip(
            path, {{"download.json", R"([{"command": "flash", "image": "system.img", "partition": "system"}])"},
                   {"partition.bin", make_aptb(rows)},
                   {"system.img", std::move(image), true}});
        if (!written) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    struct stat st {};
    stat(path.c_str(), &st);
    const char* tmp = getenv("TMPDIR");
    printf("package %s (%lld bytes), temporary directory %s; load average %s\n", path.c_str(),
           static_cast<long long>(st.st_size), tmp && *tmp ? tmp : "/tmp", loadavg().c_str());

    std::vector<double> inits, starts, restarts;
    Anonymous held;
    for (unsigned long long r = 0; r < rounds; ++r) {
        Json::Value result;
        bool ok;
        {
            Quiet quiet;
            auto t0 = std::chrono::steady_clock::now();
            ok = package_open(path, 0, 0, result);
            inits.push_back(seconds_since(t0));
            t0 = std::chrono::steady_clock::now();
            ok = ok && commands_apply_groups(Json::Value(Json::arrayValue), false);
            starts.push_back(seconds_since(t0));
        }
        if (!ok) {
            fprintf(stderr, "the package did not open and start\n");
            return 1;
        }
        held = anonymous_files();
        package_release_images();
        {
            // A start after the stop, without an init.
            Quiet quiet;
            auto t0 = std::chrono::steady_clock::now();
            ok = commands_apply_groups(Json::Value(Json::arrayValue), false);
            restarts.push_back(seconds_since(t0));
        }
        package_release_images();
        if (!ok) {
            fprintf(stderr, "the package did not start again after a stop\n");
            return 1;
        }
    }
    auto report = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        printf("  %-18s best %8.1f ms  median %8.1f ms\n", what, v.front() * 1e3, v[v.size() / 2] * 1e3);
    };
    report("init", inits);
    report("start", starts);
    report("start after a stop", restarts);
    printf("  held after the start: %zu anonymous file(s), %llu bytes long, taking %llu bytes%s%s\n", held.files,
           held.length, held.bytes, held.files ? " in " : "", held.where.c_str());
    // A clone takes no space of its own until one of the two files changes.
    printf("  of those, shared with another file (a clone): %llu bytes; held by the engine's files alone: %llu "
           "bytes%s\n",
           held.shared, held.bytes - held.shared,
           held.mapped ? "" : " (a file system without extent maps: all of their bytes counted as held)");
    printf("load average after: %s\n", loadavg().c_str());
    if (!packageDir.empty()) {
        unlink(path.c_str());
        rmdir(packageDir.c_str());
    }
    return 0;
}
