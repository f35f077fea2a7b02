// Throughput of kelvo-devsim's --line-rate over a 1 MiB transfer in each
// direction: a raw-window download (host to device) and an upload (device
// to host), and the simulator's CPU and wake-ups for each. Usage: line_rate
// [BYTES_PER_SECOND] (default 92160).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_args.h"
#include "sim_host.h"

using namespace devsim;

namespace {
const char kUsage[] =
    "usage: line_rate [BYTES_PER_SECOND]\n"
    "\n"
    "Moves 1 MiB each way through one kelvo-devsim device whose line is limited to\n"
    "BYTES_PER_SECOND (default 92160, i.e. 921600 baud): raw windows to the device, an\n"
    "upload from it. Prints both rates against the limit, and the simulator's CPU and\n"
    "wake-ups a second for each; exit 0 when both rates are within 2 %.\n"
    "It runs for about 2.2 MiB / BYTES_PER_SECOND (92160: 25 s, 11520: 3 min).\n";

// The upload's frames add about 7 % on the wire; the start about half a second.
double estimated_seconds(unsigned long long rate) { return 2 * 1.07 * (1 << 20) / double(rate) + 0.5; }

// The simulator's CPU seconds and its wake-ups (the times it went to sleep)
// so far.
struct SimUse {
    double cpu = 0;
    long wakes = 0;
};

// Reads the first field of /proc/PID/schedstat (CPU time in ns) and voluntary_ctxt_switches from
// /proc/PID/status; a field that cannot be read stays 0.
SimUse sim_use(pid_t pid) {
    SimUse u;
    std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream sched(dir + "/schedstat");
    unsigned long long ns = 0;
    if (sched >> ns) u.cpu = double(ns) / 1e9;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.wakes = atol(line.c_str() + 24);
    return u;
}

// Prints the change between the two snapshots over the transfer's wall time; for example, 0.5 s of
// CPU over 11.4 s prints 4.4 % of one core.
void print_sim_use(const SimUse& a, const SimUse& b, double seconds) {
    printf("    the simulator: CPU %.3f s (%.1f %% of one core), %.0f wake-ups a second\n", b.cpu - a.cpu,
           100 * (b.cpu - a.cpu) / seconds, double(b.wakes - a.wakes) / seconds);
}
}  // namespace

int main(int argc, char** argv) {
    int exit_code = bench::help_or_refusal(argc, argv, 1, kUsage);
    if (exit_code >= 0) return exit_code;
    unsigned long long rate = 92160;
    // The rate must be between 1 and 2^32 bytes a second, or main exits with 2.
    if (argc > 1 && !bench::number_arg(argv[1], "BYTES_PER_SECOND", 1, 1ull << 32, rate)) return 2;
    bench::announce(estimated_seconds(rate));
    const size_t size = 1u << 20;
    SimProcess sim;
    // The 2 MiB download limit and the 2 MiB external flash both leave room for the 1 MiB that is
    // flashed and then read back.
    if (!sim.start({"--line-rate", std::to_string(rate), "--flash", "external:2MiB", "--max-download-size",
                    "2MiB"})) {
        fprintf(stderr, "cannot start kelvo-devsim\n");
        return 1;
    }
    WireHost host;
    if (!host.open(sim.ports()[0]["path"].asString()) || !host.wake() || !host.hello() || !host.negotiate() ||
        host.command("getvar:version") != "OKAY0.5") {
        fprintf(stderr, "handshake failed\n");
        return 1;
    }
    std::vector<uint8_t> data(size);
    // The bytes follow i * 7 + 1, with each byte that would be 0x7E stored as 0, so the buffer
    // never holds 0x7E.
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7 + 1) == 0x7E ? 0 : uint8_t(i * 7 + 1);
    // Snapshots are taken just before and after each transfer, so the CPU time and wake-ups
    // printed cover that transfer alone.
    SimUse down0 = sim_use(sim.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::string r = host.download_windows(data);
    double down = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    SimUse down1 = sim_use(sim.pid());
    if (r != "OKAY") {
        fprintf(stderr, "download failed: %s\n", r.c_str());
        return 1;
    }
    if (host.command("flash:external") != "OKAY" || host.command("useflash:external") != "OKAY" ||
        host.command("ulstage:00000000:00100000") != "OKAY") {
        fprintf(stderr, "stage failed\n");
        return 1;
    }
    std::vector<uint8_t> up;
    std::string fin;
    SimUse up0 = sim_use(sim.pid());
    t0 = std::chrono::steady_clock::now();
    bool ok = host.upload(up, fin);
    double upt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    SimUse up1 = sim_use(sim.pid());
    // The upload counts only if it returns the downloaded buffer byte for byte.
    if (!ok || up != data) {
        fprintf(stderr, "upload failed\n");
        return 1;
    }
    // The upload travels in framed UDP packets: count its wire bytes.
    size_t packets = (size + host.packet_size - 5) / (host.packet_size - 4);
    double up_wire = double(size) + double(packets) * (2 + 62 + 4);
    // The download rate counts only the image bytes, while the upload rate counts its framed wire
    // bytes, because the limit applies to what crosses the line.
    double down_rate = double(size) / down, up_rate = up_wire / upt;
    printf("line rate %llu B/s\n", rate);
    printf("host->device 1 MiB raw windows: %.3f s, %.0f B/s (%+.2f %%)\n", down, down_rate,
           (down_rate / double(rate) - 1) * 100);
    print_sim_use(down0, down1, down);
    printf("device->host 1 MiB upload:      %.3f s, %.0f B/s on the wire (%+.2f %%)\n", upt, up_rate,
           (up_rate / double(rate) - 1) * 100);
    print_sim_use(up0, up1, upt);
    // Both rates must be within ±2 % of the limit, for example 90317 to 94003 B/s at 92160;
    // otherwise the exit code is 1.
    bool within = std::fabs(down_rate / double(rate) - 1) <= 0.02 && std::fabs(up_rate / double(rate) - 1) <= 0.02;
    printf("%s\n", within ? "within 2 %" : "OUTSIDE 2 %");
    return within ? 0 : 1;
}
