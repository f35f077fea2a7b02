// What the zip checksum costs an image's extraction: a 64 MiB member, stored
// and deflated, extracted into a temporary file as the image cache does, by
// the zip library alone (no checksum compared: the engine before the check)
// and through the checked extraction (the CRC-32 summed in the same pass).
// Usage: zip_extract [MIB [ROUNDS]] (default 64 7, --help); prints the best and the
// median wall time of each, the CPU time, and the machine's load.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ziparchive/zip_archive.h>
#include <zlib.h>

#include "bench_args.h"
#include "bench_image.h"
#include "flash/package/zip_extract.h"
#include "package_fixture.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace {

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    std::vector<double> wall;
    double cpu = 0;
};

// One extraction into a fresh temporary file; false on failure.
bool once(ZipArchiveHandle archive, const std::string& name, bool checked, Figures& f) {
    UniqueFd fd(temp_file_open_anonymous(temp_dir_path(), "zipbench"));
    ZipEntry entry{};
    if (!fd.valid() || FindEntry(archive, name, &entry) != 0) return false;
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::string why;
    bool ok = checked ? zip_extract_to_fd(archive, entry, fd.get(), why)
                      : ExtractEntryToFile(archive, &entry, fd.get()) == 0;
    f.wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    f.cpu += cpu_seconds() - c0;
    if (!ok) fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
    return ok;
}

void print(const char* what, Figures& f, size_t bytes) {
    std::sort(f.wall.begin(), f.wall.end());
    double best = f.wall.front(), median = f.wall[f.wall.size() / 2];
    printf("  %-34s best %7.1f ms  median %7.1f ms  (%6.0f MB/s)  cpu %7.1f ms/round\n", what, best * 1e3,
           median * 1e3, bytes / median / 1e6, f.cpu / f.wall.size() * 1e3);
}

const char kUsage[] =
    "usage: zip_extract [MIB [ROUNDS]]\n"
    "\n"
    "Extracts a member of MIB MiB (default 64), stored and deflated, into a temporary file\n"
    "ROUNDS times (default 7) each by the zip library alone and through the checked\n"
    "extraction (CRC-32 summed in the same pass); prints the best and the median wall time\n"
    "of each, the CPU time, and the machine's load.\n";

// Measured on the 8-core test machine: making the archive about 30 ms a MiB,
// a round of the four extractions about 8 ms a MiB.
double estimated_seconds(unsigned long long mib, unsigned long long rounds) {
    return double(mib) * (0.03 + 0.008 * double(rounds)) + 0.2;
}

}  // namespace

int main(int argc, char** argv) {
    int exit_code = bench::help_or_refusal(argc, argv, 2, kUsage);
    if (exit_code >= 0) return exit_code;
    unsigned long long mib = 64, rounds = 7;
    if ((argc > 1 && !bench::number_arg(argv[1], "MIB", 1, 1024, mib)) ||
        (argc > 2 && !bench::number_arg(argv[2], "ROUNDS", 1, 1000, rounds)))
        return 2;
    bench::announce(estimated_seconds(mib, rounds));
    std::string bytes = bench::mixed_image(mib << 20);
    TempDir dir;
    std::string path = dir.file("bench.zip");
    if (!write_zip(path, {{"stored.img", bytes, true}, {"deflated.img", bytes}})) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    ZipArchiveHandle archive = nullptr;
    if (OpenArchive(path.c_str(), &archive) != 0) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::ifstream load("/proc/loadavg");
    std::string loadavg;
    std::getline(load, loadavg);
    printf("zip extraction of a %llu MiB member into a temporary file in %s, %llu rounds; load average %s\n", mib,
           temp_dir_path().c_str(), rounds, loadavg.c_str());

    // The CRC-32 alone, for scale.
    auto t0 = std::chrono::steady_clock::now();
    uint32_t crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    double crcSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("  zlib crc32_z over the member: %.1f ms (%.0f MB/s), %08x\n", crcSeconds * 1e3,
           bytes.size() / crcSeconds / 1e6, crc);

    for (const char* name : {"stored.img", "deflated.img"}) {
        ZipEntry entry{};
        FindEntry(archive, name, &entry);
        printf("%s (%u bytes in the archive)\n", name, entry.compressed_length);
        Figures before, after;
        for (unsigned long long r = 0; r < rounds; ++r)  // interleaved, so a burst of load hits both
            if (!once(archive, name, false, before) || !once(archive, name, true, after)) return 1;
        print("library alone (no checksum compared)", before, bytes.size());
        print("checked (CRC-32 in the same pass)", after, bytes.size());
    }
    CloseArchive(archive);
    std::ifstream load2("/proc/loadavg");
    std::getline(load2, loadavg);
    printf("load average after: %s\n", loadavg.c_str());
    return 0;
}
