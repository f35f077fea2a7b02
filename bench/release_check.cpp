// What the package check costs a release: a release of a MIB MiB image into
// a NAND partition (plain, and as the volume of a UBI image), generated
// whole as the release job does (the check included, as it always runs),
// and the package check alone on the package it wrote. The release without
// the check is the difference.
// Usage: release_check [MIB [ROUNDS]] (default 64 5, --help); prints the best
// and the median of each, the check's share, and the machine's load.
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_image.h"
#include "release/config_dir.h"
#include "release/package_proof.h"
#include "release/product_resolve.h"
#include "release/release_jobs.h"

namespace {

void write(const std::string& path, const std::string& bytes) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    if (system(cmd.c_str()) != 0) return;
    std::ofstream(path, std::ios::binary) << bytes;
}

// A product on one 512 MiB NAND flash: table, a boot image, and the data
// image flashed plain ("raw") or as the one volume of a UBI image ("ubi").
void make_config(const std::string& root, const std::string& data) {
    write(root + "/config/flash/nand.json", R"({"name": "nand", "type": "nand", "erasedValue": "0xFF",
        "minIoSize": "2KiB", "pebSize": "128KiB", "flashSize": "512MiB",
        "devices": [{"name": "chip", "vendorId": "0x2C", "deviceId": "0xDA"}]})");
    // A UBI image goes into a partition of format "ubi", which a device erases before it flashes it.
    for (const char* format : {"raw", "ubi"})
        write(root + "/config/partition/" + format + ".json",
              std::string(R"({"name": ")") + format + R"(", "partitions": [{"name": "nand0", "format": "flash",
        "partitions": [{"name": "ptable", "format": "raw", "size": "128KiB"},
                       {"name": "boot", "format": "raw", "size": "1MiB"},
                       {"name": "data", "format": ")" + format + R"(", "size": "-1"}]}]})");
    write(root + "/config/security/set.json", R"({"keyAlg": "none", "keys": [], "rootPkHash": "hash.bin"})");
    const char* const products[] = {"raw", "ubi"};
    for (const char* p : products)
        write(root + "/config/product/" + p + ".json", std::string(R"({"name": ")") + p + R"(", "template": ")" + p +
                                                           R"(", "keyAlg": "none", "layout": ")" + p + R"(",
            "flashes": [{"name": "nand0", "flash": "nand"}]})");
    const std::string commands = R"("commands": [
        {"command": "progress", "type": "value", "name": "weight", "group": "0"},
        {"command": "partition", "type": "image", "name": "partition", "group": "1"},
        {"command": "flash", "type": "image", "name": "partition", "partition": "ptable", "group": "2"},
        {"command": "flash", "type": "image", "name": "boot", "partition": "boot", "group": "2"},
        {"command": "flash", "type": "image", "name": "data", "partition": "data", "group": "2"},
        {"command": "reboot", "group": "3"}])";
    const std::string images = R"({"name": "partition", "image": "partition.bin", "io": "out", "format": "aptb"},
        {"name": "boot", "image": "boot.img", "io": "in"})";
    write(root + "/config/template/raw.json", R"({"name": "raw", "values": {}, "images": [)" + images +
                                                  R"(, {"name": "data", "image": "data.img", "io": "in"}], )" +
                                                  commands + "}");
    write(root + "/config/template/ubi.json", R"({"name": "ubi", "values": {}, "images": [)" + images +
                                                  R"(, {"name": "volume", "image": "data.img", "io": "in"},
        {"name": "data", "image": "data.ubi", "io": "out", "format": "ubi",
         "ubi": [{"image": "volume", "volume": "data", "type": "dynamic"}]}], )" +
                                                  commands + "}");
    write(root + "/images/boot.img", bench::mixed_image(300000));
    write(root + "/images/data.img", data);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the process (the release and the check run one after the
// other, the check's helper threads included): on a loaded machine it says
// what they cost apart from the waiting.
double process_cpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The engine's lines go nowhere while `fn` runs.
template <typename F>
auto quietly(F fn) {
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    auto result = fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return result;
}

struct Figures {
    std::vector<double> release, check, release_cpu, check_cpu;
};

void print(const char* what, std::vector<double> s) {
    std::sort(s.begin(), s.end());
    printf("    %-42s best %8.1f ms  median %8.1f ms\n", what, s.front() * 1e3, s[s.size() / 2] * 1e3);
}

std::string loadavg() {
    std::ifstream load("/proc/loadavg");
    std::string text;
    std::getline(load, text);
    return text;
}

const char kUsage[] =
    "usage: release_check [MIB [ROUNDS]]\n"
    "\n"
    "Generates ROUNDS times (default 5) each the release of a MIB MiB image (default 64)\n"
    "flashed plain and as the volume of a UBI image, whole as the release job does (the\n"
    "package check included), and runs the package check alone on each package; prints\n"
    "the best and the median of each, the release without the check (the difference of\n"
    "the medians), the check's share of the release, and the machine's load.\n";

// Measured on the 8-core test machine: 64 MiB, 5 rounds took 9.5 s at load
// 0.7 (about 2 s a round at load 9): about 0.04 s a MiB for the two
// releases and their checks, per round.
double estimated_seconds(unsigned long long mib, unsigned long long rounds) {
    return double(mib) * 0.04 * double(rounds) + 1;
}

}  // namespace

int main(int argc, char** argv) {
    int exit_code = bench::help_or_refusal(argc, argv, 2, kUsage);
    if (exit_code >= 0) return exit_code;
    unsigned long long mib = 64, rounds = 5;
    if ((argc > 1 && !bench::number_arg(argv[1], "MIB", 1, 400, mib)) ||
        (argc > 2 && !bench::number_arg(argv[2], "ROUNDS", 1, 100, rounds)))
        return 2;
    bench::announce(estimated_seconds(mib, rounds));
    char pattern[] = "/tmp/kelvo_release_check_XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string root = pattern;
    make_config(root, bench::mixed_image(mib << 20));
    printf("release of a %llu MiB image into a NAND partition, %llu rounds; load average %s\n", mib, rounds,
           loadavg().c_str());
    int status = 0;
    for (const char* product : {"raw", "ubi"}) {
        const std::string out = root + "/" + product + ".zip";
        Figures f;
        for (unsigned long long r = 0; r < rounds && status == 0; ++r) {
            ReleaseGenerateRequest request;
            request.path = root;
            request.product = product;
            request.output = out;
            auto t0 = std::chrono::steady_clock::now();
            double c0 = process_cpu();
            quietly([&] {
                release_generate_work(request);
                return 0;
            });
            f.release.push_back(seconds_since(t0));
            f.release_cpu.push_back(process_cpu() - c0);
            // The check alone, against the configuration resolved as the job resolves it.
            int checked = quietly([&] {
                ReleaseConfig config;
                if (release_load_config_dir(root) != 0 ||
                    release_resolve_product(product, "", false, false, Json::Value(), config) != 0)
                    return -1;
                auto t1 = std::chrono::steady_clock::now();
                double c1 = process_cpu();
                int rc = release_prove_package(config, out);
                f.check.push_back(seconds_since(t1));
                f.check_cpu.push_back(process_cpu() - c1);
                release_free_config();
                return rc;
            });
            if (!request.error.empty() || checked != 0) {
                fprintf(stderr, "the %s release failed: %s\n", product, request.error.c_str());
                status = 1;
            }
        }
        if (status != 0) break;
        printf("  %s (package of %lld bytes)\n", product,
               static_cast<long long>(std::ifstream(out, std::ios::binary | std::ios::ate).tellg()));
        print("release, the check included (wall)", f.release);
        print("the check alone (wall)", f.check);
        print("release, the check included (CPU)", f.release_cpu);
        print("the check alone (CPU)", f.check_cpu);
        for (auto* v : {&f.release, &f.check, &f.release_cpu, &f.check_cpu}) std::sort(v->begin(), v->end());
        auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
        printf("    the check is %.1f %% of the release's wall time, %.1f %% of its CPU time (medians); the release "
               "without it takes %.1f ms (wall)\n",
               100 * median(f.check) / median(f.release), 100 * median(f.check_cpu) / median(f.release_cpu),
               (median(f.release) - median(f.check)) * 1e3);
    }
    printf("load average after: %s\n", loadavg().c_str());
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) status = 1;
    return status;
}
