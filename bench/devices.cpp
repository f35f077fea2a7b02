// Many devices at once through the engine: N simulated devices (a given line
// rate each) get one image; per-device status and bytes verified on the
// device's flash, the aggregate speed-up against one device alone, a device's
// share of its line, and the host process's CPU time and context switches
// (also per data packet) and peak memory. The simulators run as processes of
// their own, so the figures are the engine's.
//
// Two kinds of link: "usb" devices have the boot ROM's identity and are
// enabled automatically, their image data goes unacknowledged in raw windows;
// "uart" devices are USB-serial adapters (another identity), enabled by path,
// and every packet waits for its acknowledgement. Which kind was measured is
// read back from what the devices received.
//
// The CPU and context switches per data packet are taken over the data phase
// (from the first device's "Sending" line to the last one's "OKAY"): without
// the engine's start, the package's opening and the handshakes, and without
// the bench's own work (its event callback and its memory sampling). The
// simulators' own CPU and their wait on the run queues over the pass are
// given beside it: a figure that is the simulators', not the engine's. With
// acked links the pty floor (pty_floor.h) runs first: what one packet costs
// on this machine without an engine, the figure every acked one is read
// against.
//
// This file reads the options and runs the passes; devices_pass.cpp runs a
// pass, devices_wire.cpp reads what a device received, devices_report.cpp
// prints the figures, process_probes.h measures, child_process.h gives each
// pass a process of its own.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/json.h>

#include "child_process.h"
#include "devices_pass.h"
#include "devices_report.h"
#include "fleet.h"
#include "pty_floor.h"
#include "sim_host.h"

using namespace devices;

namespace {

const char kUsage[] =
    "usage: devices [--count N] [--rate B/S] [--image-size BYTES] [--max-download-size BYTES]\n"
    "               [--per-process K] [--timeout S] [--transport usb|uart]\n"
    "               [--before LIBKELVO]... [--no-baseline] [--floor] [--help]\n"
    "\n"
    "N simulated devices (default 32) at B/S bytes a second each (300000; 0: unthrottled) get\n"
    "an image of BYTES (4 MiB) through the engine; K devices per simulator process (8).\n"
    "--transport usb: boot-ROM devices, image data in unacknowledged windows (default);\n"
    "--transport uart: USB-serial adapters (vid 0x1A86, pid 0x7523) enabled by path, every\n"
    "packet acknowledged; the pty floor runs first (a packet and its reply through a raw\n"
    "pseudo-terminal at the same line rate, no engine: what this machine allows). --floor\n"
    "runs the floor alone. --before runs another build of libkelvo.so first (repeatable), then\n"
    "this build, then all of them again in the reverse order (ABBA: neither gains by running\n"
    "second), and prints the passes side by side, each marked #1 or #2 by its round;\n"
    "--no-baseline skips the one-device pass. CPU and context\n"
    "switches per packet are the data phase's (first \"Sending\" to last \"OKAY\"), without\n"
    "the bench's own. The simulators' CPU and their wait on run queues over each pass are\n"
    "printed too (KELVO_DEVSIM picks the simulator binary). Exit 0 when every device of the\n"
    "last pass of this build SUCCEEDED with its bytes in place; a failed pass keeps the\n"
    "simulators' records.\n";

bool parse_options(int argc, char** argv, Options& o, bool& help) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](unsigned long long& v) {
            if (i + 1 >= argc) return false;
            char* end = nullptr;
            v = strtoull(argv[++i], &end, 0);
            return end && *end == 0;
        };
        unsigned long long v = 0;
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--no-baseline") {
            o.baseline = false;
        } else if (a == "--count" && next(v) && v >= 1 && v <= 1024) {
            o.count = int(v);
        } else if (a == "--rate" && next(v)) {
            o.rate = v;
        } else if (a == "--image-size" && next(v) && v >= 4096 && v <= (1ull << 30)) {
            o.imageSize = size_t(v);
        } else if (a == "--max-download-size" && next(v) && v >= 4096 && v <= 0xFFFFFFFFull) {
            o.maxDownloadSize = v;
        } else if (a == "--per-process" && next(v) && v >= 1) {
            o.perProcess = int(v);
        } else if (a == "--timeout" && next(v) && v >= 1) {
            o.timeoutS = int(v);
        } else if (a == "--transport" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "usb" || std::string(argv[i + 1]) == "uart")) {
            o.transport = argv[++i];
        } else if (a == "--floor") {
            o.floorOnly = true;
        } else if (a == "--before" && i + 1 < argc && access(argv[i + 1], R_OK) == 0) {
            o.before.push_back(argv[++i]);
        } else {
            fputs(kUsage, stderr);
            return false;
        }
    }
    return true;
}

// Roughly how long the passes take: the image over the line at the share a
// link reaches, and some seconds of start and stop around each pass.
double estimated_seconds(const Options& o, int engines) {
    double share = o.transport == "uart" ? 0.9 : 0.95;
    double transfer = o.rate > 0 ? double(o.imageSize) / (double(o.rate) * share) : double(o.imageSize) / 20e6;
    int passes = (o.baseline && o.count > 1) ? 2 : 1;
    return engines * passes * (transfer + 4);
}

// The floor's round trips: the image's packets, at most 8 s of them.
long floor_round_trips(const Options& o) {
    long packets = long(double(o.imageSize) / kPacketData);
    if (o.rate == 0) return packets;
    return std::max(1L, std::min(packets, long(8.0 * double(o.rate) / double(bench::kFloorPacketBytes))));
}

double floor_seconds(const Options& o) {
    return o.rate ? double(floor_round_trips(o)) * double(bench::kFloorPacketBytes) / (0.9 * double(o.rate)) : 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool help = false;
    if (!parse_options(argc, argv, o, help)) return 2;
    if (help) {
        fputs(kUsage, stdout);
        return 0;
    }
    bool floor = o.floorOnly || o.transport == "uart";
    // The other builds first, then this build's engine. An engine that runs
    // second finds the machine as the first left it (page cache, clock
    // rates, the other helpers' load meanwhile): with builds to compare,
    // they run again in the reverse order and both rounds are shown.
    std::vector<std::string> engines;
    if (!o.floorOnly) {
        engines = o.before;
        engines.push_back("");
        if (!o.before.empty()) {
            std::vector<std::string> reversed(engines.rbegin(), engines.rend());
            engines.insert(engines.end(), reversed.begin(), reversed.end());
        }
    }
    for (const std::string& lib : engines) {
        std::string error = engine_load_error(lib);
        if (!error.empty()) {
            fprintf(stderr, "cannot load the engine library %s: %s\n", lib.empty() ? "libkelvo.so" : lib.c_str(),
                    error.c_str());
            return 1;
        }
    }
    std::string dir = devsim::make_temp_dir("bench-devices");
    std::string package = dir + "/image.zip";
    Json::Value written = bench::in_child([&] {
        return Json::Value(fleet::write_image_package(package, fleet::image_pattern(o.imageSize, 1)));
    });
    if (!written.asBool()) {
        fprintf(stderr, "cannot write the package\n");
        return 1;
    }
    printf("image %zu bytes, piece limit %llu, %llu B/s per device, %d devices per simulator process, %s links\n",
           o.imageSize, static_cast<unsigned long long>(o.maxDownloadSize),
           static_cast<unsigned long long>(o.rate), o.perProcess, o.transport.c_str());
    const char* sim = getenv("KELVO_DEVSIM");
    printf("simulator %s\n", sim && *sim ? sim : KELVO_DEVSIM_PATH);
    printf("this takes about %.0f s (up to %d s a pass when devices do not finish)\n",
           estimated_seconds(o, int(engines.size())) + (floor ? floor_seconds(o) : 0), o.timeoutS);
    fflush(stdout);

    std::vector<Run> runs;
    if (floor) {
        long trips = floor_round_trips(o);
        bench::FloorResult f = floor_pass(o.rate, trips);
        Run run;
        run.name = "pty floor";
        run.one = run.all = report_floor(f, trips, double(o.rate));
        runs.push_back(run);
    }
    size_t thisBuild = 0;  // the index in `runs` of this build's last pass
    for (size_t i = 0; i < engines.size(); ++i) {
        const std::string& lib = engines[i];
        Run run;
        size_t which = std::find(o.before.begin(), o.before.end(), lib) - o.before.begin();
        run.name = lib.empty() ? "this build" : "before " + std::to_string(which + 1);
        if (!o.before.empty()) run.name += i * 2 < engines.size() ? " #1" : " #2";
        printf("\n== engine: %s%s\n", run.name.c_str(), lib.empty() ? "" : (" (" + lib + ")").c_str());
        auto pass = [&](int count) { return engine_pass(o, count, package, lib); };
        if (o.baseline && o.count > 1) run.one = report("one device", 1, pass(1), false, double(o.rate));
        run.all = report("all devices", o.count, pass(o.count), true, double(o.rate));
        report_speed_up(run);
        if (lib.empty()) thisBuild = runs.size();
        runs.push_back(run);
    }
    if (runs.size() > 1) report_tables(runs, o.baseline && o.count > 1);
    devsim::remove_tree(dir);
    if (engines.empty()) return runs.size() == 1 && runs[0].one.ran ? 0 : 1;
    const Summary& all = runs[thisBuild].all;
    return all.succeeded == o.count && all.verified == o.count ? 0 : 1;
}
