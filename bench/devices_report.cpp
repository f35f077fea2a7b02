// bench/devices' reports, pass by pass and side by side.
#include "devices_report.h"

#include <cstdio>

namespace devices {

namespace {

// Bytes a second of one device from its script's start to its end.
double linked_rate(const Summary& s) { return s.linked > 0 ? s.bytes / s.linked / 1e6 : 0; }
// Bytes a second of one device while the log says it sends.
double send_rate(const Summary& s) { return s.sending > 0 ? s.bytes / s.sending / 1e6 : 0; }
// A device's data rate as a share of its line, in percent.
double line_share(const Summary& s, double mbps) { return s.rate > 0 ? 100 * mbps * 1e6 / s.rate : -1; }

// The pty floor as a column of the tables.
Summary floor_summary(const bench::FloorResult& f, double rate) {
    // Only the fields the floor can fill are set here; the rest keep the Summary's defaults, and
    // the tables print "-" for any cell that comes out negative or belongs to a summary that did
    // not run.
    Summary s;
    s.rate = rate;
    s.target = "(no engine)";
    s.floor = true;
    // A floor that reported an error still gives a column; with `ran` false, every row of that
    // column prints "-".
    s.ran = f.error.empty();
    if (!s.ran) return s;
    s.wall = f.wall;
    // One round trip carries one packet, so the floor's per-round-trip CPU and switches serve as
    // both the data-phase and the whole-run per-packet figures.
    s.phaseCpuUs = s.wholeCpuUs = f.cpuUs;
    s.phaseSwitches = s.wholeSwitches = f.switches;
    // Per-trip CPU in microseconds times the trips gives seconds of CPU, and that over the wall
    // time gives percent of one core. For example, 20 us × 100000 trips is 2 s of CPU over 10 s of
    // wall, which is 20 %.
    s.phaseCore = f.wall > 0 ? 100 * f.cpuUs * 1e-6 * double(f.roundTrips) / f.wall : -1;
    // When the line is unthrottled (rate 0), there is no line to take a share of, so both shares
    // keep their defaults.
    if (rate > 0) s.shareRunning = s.shareSending = f.share;
    // Only the payload of each packet (kPacketData) counts as data, not the whole
    // kFloorPacketBytes that cross the pty.
    s.dataRate = f.wall > 0 ? kPacketData * double(f.roundTrips) / f.wall / 1e6 : -1;
    return s;
}

}  // namespace

// Prints one pass and returns its figures for the tables. A missing or failed result returns a
// summary with `ran` false, which the tables show as "-".
Summary report(const std::string& title, int count, const Json::Value& r, bool perDevice, double rate) {
    Summary s;
    s.rate = rate;
    printf("\n%s: %d device%s\n", title.c_str(), count, count == 1 ? "" : "s");
    // bench::in_child gives a null value when the child wrote nothing, and engine_pass gives
    // {"error"} when the simulators did not start.
    if (!r.isObject() || r.isMember("error")) {
        printf("  pass failed: %s\n", r.isObject() ? r["error"].asString().c_str() : "no result");
        return s;
    }
    if (perDevice)
        printf("  %-10s %-10s %8s %10s %-13s %s\n", "location", "status", "seconds", "verified", "identity",
               "target");
    for (const auto& d : r["devices"]) {
        bool ok = d["status"].asString() == "SUCCEEDED";
        s.succeeded += ok;
        // A device counts as verified here if any of its bytes were verified, even partly; main's
        // exit code also needs `succeeded` to reach the count.
        s.verified += d["verified"].asUInt64() > 0;
        s.bytes += double(d["verified"].asUInt64());
        // `linked` adds up each device's time from RUNNING to its end. bytes / linked is then the
        // mean rate of one device: 2 devices with 4 MB each at 10 s each give 8 MB / 20 s = 0.4
        // MB/s. Devices with no RUNNING time (-1) add bytes but no time.
        if (d["verified"].asUInt64() > 0 && d["running"].asDouble() >= 0)
            s.linked += d["seconds"].asDouble() - d["running"].asDouble();
        std::string target = d["target"].asString();
        // The first device sets the target, and any later device that differs turns it into
        // "mixed".
        s.target = s.target.empty() || s.target == target ? target : "mixed";
        if (perDevice)
            printf("  %-10s %-10s %8.1f %10llu %-13s %s\n", d["location"].asCString(), d["status"].asCString(),
                   d["seconds"].asDouble(), static_cast<unsigned long long>(d["verified"].asUInt64()),
                   d["identity"].asCString(), target.c_str());
    }
    s.ran = true;
    s.wall = r["wall"].asDouble();
    // The pass's `cpu` already excludes the sampler thread's CPU but still includes the
    // callback's.
    double cpu = s.cpu = r["cpu"].asDouble();
    s.rssMB = double(r["peakRssKiB"].asInt64()) / 1024.0;
    s.sending = r["sendSeconds"].asDouble();
    s.switches = double(r["switches"].asInt64());
    // The packet count is derived from the verified bytes and can be fractional; every per-packet
    // figure below divides by it.
    s.packets = s.bytes / kPacketData;
    printf("  SUCCEEDED %d of %d, bytes verified on %d of %d (%.0f bytes)\n", s.succeeded, count, s.verified, count,
           s.bytes);
    printf("  target %s (measured on the wire: %llu acked data packets, %llu unacked, %llu windows)\n",
           s.target.c_str(), static_cast<unsigned long long>(r["ackedPackets"].asUInt64()),
           static_cast<unsigned long long>(r["unackedPackets"].asUInt64()),
           static_cast<unsigned long long>(r["windows"].asUInt64()));
    printf("  wall %.1f s, aggregate %.0f B/s, host CPU %.2f s = %.1f %% of one core (whole run)\n", s.wall,
           s.bytes / s.wall, cpu, 100.0 * cpu / s.wall);
    // Without verified bytes, `packets` is zero, so the per-packet and rate figures stay unset.
    if (s.bytes > 0) {
        s.dataRate = s.bytes / s.wall / 1e6;
        s.wholeCpuUs = s.cpu * 1e6 / s.packets;
        s.wholeSwitches = s.switches / s.packets;
        s.shareRunning = line_share(s, linked_rate(s));
        s.shareSending = line_share(s, send_rate(s));
        printf("  whole run: host CPU per %.0f-byte data packet %.1f us, context switches per packet %.2f, data rate "
               "%.2f MB/s\n",
               kPacketData, s.wholeCpuUs, s.wholeSwitches, s.dataRate);
        if (r.isMember("phaseCpu")) {
            double seconds = r["phaseSeconds"].asDouble();
            // `phaseCpu` is the data phase's CPU less the callback and the sampler (phase_use), so
            // this is the engine's CPU per packet.
            s.phaseCpuUs = r["phaseCpu"].asDouble() * 1e6 / s.packets;
            s.phaseSwitches = double(r["phaseSwitches"].asInt64()) / s.packets;
            // -1 marks a missing figure, which the tables print as "-".
            s.phaseCore = seconds > 0 ? 100 * r["phaseCpu"].asDouble() / seconds : -1;
            printf("  data phase (%.1f s): engine CPU per data packet %.1f us, context switches per packet %.2f, "
                   "%.1f %% of one core\n",
                   seconds, s.phaseCpuUs, s.phaseSwitches, s.phaseCore);
            printf("    %-16s %-4s %13s %20s %17s\n", "thread", "", "CPU/packet", "switches/packet",
                   "(voluntary)/s");
            double namedCpu = 0, namedSwitches = 0;
            for (const auto& t : r["phaseThreads"]) {
                double c = t["cpu"].asDouble(), sw = double(t["switches"].asInt64()), w = double(t["waits"].asInt64());
                namedCpu += c;
                namedSwitches += sw;
                // Quiet threads are left out of the printout but stay in the named sums, so the
                // "not alive throughout" remainder is not inflated by them.
                if (c * 1e6 / s.packets < 0.05 && sw / s.packets < 0.005) continue;
                printf("    %-16s x%-3d %10.1f us %9.2f (%5.2f) %17.1f\n", t["name"].asCString(), t["threads"].asInt(),
                       c * 1e6 / s.packets, sw / s.packets, w / s.packets, seconds > 0 ? w / seconds : 0.0);
            }
            // Threads that began or ended within the phase (a device's
            // download thread ends with its list) are only in the total.
            double restCpu = r["phaseCpu"].asDouble() - namedCpu;
            double restSwitches = double(r["phaseSwitches"].asInt64()) - namedSwitches;
            // The remainder is what the phase total has beyond the threads alive at both of its
            // ends. It uses the same thresholds as the per-thread rows.
            if (restCpu * 1e6 / s.packets >= 0.05 || restSwitches / s.packets >= 0.005)
                printf("    %-21s %10.1f us %9.2f\n", "not alive throughout", restCpu * 1e6 / s.packets,
                       restSwitches / s.packets);
        }
        printf("  a device %.2f MB/s once running (%.1f %% of its line), %.2f MB/s while sending (%.1f %%)\n",
               linked_rate(s), s.shareRunning, send_rate(s), s.shareSending);
    }
    // "simCpu" is present whenever the pass got as far as starting its simulators.
    if (r.isMember("simCpu")) {
        s.simCpu = r["simCpu"].asDouble();
        s.simWait = r["simWait"].asDouble();
        int processes = r["simProcesses"].asInt();
        printf("  simulators (%d processes, not the engine): CPU %.1f s = %.1f %% of one core, %.1f s waiting on run "
               "queues, %.0f wake-ups a second each\n",
               processes, s.simCpu, s.wall > 0 ? 100 * s.simCpu / s.wall : 0.0, s.simWait,
               s.wall > 0 && processes > 0 ? double(r["simWakes"].asInt64()) / s.wall / processes : 0.0);
    }
    printf("  host peak memory %.1f MB resident, %.1f MB anonymous (without the mapped image file)\n",
           double(r["peakRssKiB"].asInt64()) / 1024.0, double(r["peakAnonKiB"].asInt64()) / 1024.0);
    // The collected log lines are printed only when some device did not succeed.
    if (s.succeeded < count)
        for (const auto& e : r["errors"]) printf("  log: %s\n", e.asCString());
    if (r.isMember("kept")) printf("  the simulators' ports and records are kept in %s\n", r["kept"].asCString());
    return s;
}

// Prints the floor pass and returns it as a column for report_tables. The "at most" figure is the
// payload's share of each packet's bytes, the ceiling for the line share.
Summary report_floor(const bench::FloorResult& f, long trips, double rate) {
    printf("\n== pty floor: %ld round trips of a %zu-byte packet and a %zu-byte reply through a raw "
           "pseudo-terminal, no engine\n",
           trips, bench::kFloorPacketBytes, bench::kFloorReplyBytes);
    if (!f.error.empty())
        printf("  floor failed: %s\n", f.error.c_str());
    else
        // Unthrottled, a round trip's time is the pty's turnaround alone.
        printf("  host CPU per round trip %.1f us, context switches per round trip %.2f, %.1f %% of the line "
               "(%.1f %% at most), %.3f ms a round trip\n",
               f.cpuUs, f.switches, f.share, 100 * kPacketData / double(bench::kFloorPacketBytes),
               f.roundTrips > 0 ? 1e3 * f.wall / double(f.roundTrips) : 0.0);
    return floor_summary(f, rate);
}

// Compares aggregate bytes a second against the lone device's. For example, 32 × 4194304 bytes in
// 20 s (6.71 MB/s) against 4194304 bytes in 14 s (0.30 MB/s) gives 22.4x. The speed-up is printed
// only when the one-device pass verified bytes on its device.
void report_speed_up(const Run& run) {
    if (run.one.verified == 1 && run.all.wall > 0)
        printf("\naggregate speed-up %.1fx one device (%.1f s alone)\n",
               (run.all.bytes / run.all.wall) / (run.one.bytes / run.one.wall), run.one.wall);
}

void report_tables(const std::vector<Run>& runs, bool baseline) {
    // The member pointer picks `one` or `all` from each Run, so the same rows print both tables.
    auto table = [&](const char* title, Summary Run::*which) {
        printf("\n%-40s", title);
        for (const Run& r : runs) printf(" %14s", r.name.c_str());
        printf("\n");
        auto row = [&](const char* what, auto f, const char* format) {
            printf("%-40s", what);
            for (const Run& r : runs) {
                // The cell stays "-" when the summary did not run or the row's value is negative.
                char cell[32] = "-";
                const Summary& s = r.*which;
                double v = s.ran ? f(s) : -1;
                if (v >= 0) snprintf(cell, sizeof cell, format, v);
                printf(" %14s", cell);
            }
            printf("\n");
        };
        printf("%-40s", "target (on the wire)");
        for (const Run& r : runs) printf(" %14s", (r.*which).ran ? (r.*which).target.c_str() : "-");
        printf("\n");
        // The floor has no devices, so it has no SUCCEEDED count.
        row("SUCCEEDED", [](const Summary& s) { return s.floor ? -1.0 : s.succeeded; }, "%.0f");
        row("wall s", [](const Summary& s) { return s.wall; }, "%.1f");
        row("data phase: CPU per data packet, us", [](const Summary& s) { return s.phaseCpuUs; }, "%.1f");
        row("data phase: switches per data packet", [](const Summary& s) { return s.phaseSwitches; }, "%.2f");
        row("data phase: CPU, % of one core", [](const Summary& s) { return s.phaseCore; }, "%.1f");
        // The floor's whole-run figures equal its data-phase ones (floor_summary), so only the
        // data-phase row shows them.
        row("whole run: host CPU per data packet, us",
            [](const Summary& s) { return s.floor ? -1 : s.wholeCpuUs; }, "%.1f");
        row("whole run: host CPU, % of one core",
            [](const Summary& s) { return s.floor || s.wall <= 0 ? -1 : 100 * s.cpu / s.wall; },
            "%.1f");
        row("data rate, MB/s", [](const Summary& s) { return s.dataRate; }, "%.2f");
        row("a device once running, % of line", [](const Summary& s) { return s.shareRunning; }, "%.1f");
        row("a device while sending, % of line", [](const Summary& s) { return s.shareSending; }, "%.1f");
        row("simulators' CPU, s", [](const Summary& s) { return s.simCpu; }, "%.1f");
        row("simulators' run-queue wait, s", [](const Summary& s) { return s.simWait; }, "%.1f");
        // The floor keeps no memory figure, so its cell is "-".
        row("host peak resident MB",
            [](const Summary& s) { return s.floor ? -1 : s.rssMB; }, "%.1f");
    };
    // The one-device table appears only when the one-device passes ran, that is with a baseline
    // and more than one device.
    if (baseline) table("one device", &Run::one);
    table("all devices", &Run::all);
    if (baseline) {
        printf("%-40s", "aggregate speed-up, x one device");
        for (const Run& r : runs) {
            char cell[32] = "-";
            // A run whose one-device pass verified no bytes gets "-" instead of a ratio.
            if (r.one.bytes > 0 && r.all.wall > 0)
                snprintf(cell, sizeof cell, "%.1f", (r.all.bytes / r.all.wall) / (r.one.bytes / r.one.wall));
            printf(" %14s", cell);
        }
        printf("\n");
    }
}

}  // namespace devices
