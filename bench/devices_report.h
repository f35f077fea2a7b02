// bench/devices' reports: what a pass measured, printed pass by pass, and
// the passes side by side in tables (the pty floor, other builds of the
// engine, this build).
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

#include "pty_floor.h"

namespace devices {

// The simulator's packets carry 1024 data bytes (its default packet size).
constexpr double kPacketData = 1024;

// A pass's figures; a negative one was not measured (printed "-").
struct Summary {
    int succeeded = 0, verified = 0;
    double bytes = 0, wall = 0, cpu = 0, rssMB = 0;
    double linked = 0;  // summed seconds from running to the end, devices that verified
    double sending = 0; // summed seconds of the sends the log reports
    double switches = 0;
    double packets = 0;  // data packets of the verified bytes
    double rate = 0;     // line rate of a device, B/s
    double simCpu = -1, simWait = -1;  // the simulators' CPU and run-queue wait over the pass, s
    std::string target;  // as measured on the wire, "mixed" when devices differ
    bool ran = false;
    bool floor = false;  // the pty floor: no engine, no devices
    // Derived, as the table shows them.
    double phaseCpuUs = -1, phaseSwitches = -1, phaseCore = -1;  // data phase, per packet; % of one core
    double wholeCpuUs = -1, wholeSwitches = -1;                  // whole run, per packet
    double shareRunning = -1, shareSending = -1;                 // % of the line
    double dataRate = -1;                                        // MB/s
};

// An engine's passes (or the floor's, in both): one device alone, all devices.
struct Run {
    std::string name;
    Summary one, all;
};

// Prints the pass `r` (engine_pass's figures) of `count` devices at `rate`
// B/s each under `title`, a row per device when `perDevice`; its figures.
Summary report(const std::string& title, int count, const Json::Value& r, bool perDevice, double rate);

// Prints the pty floor's `trips` round trips; its figures as a column of the tables.
Summary report_floor(const bench::FloorResult& f, long trips, double rate);

// Prints how much faster all devices moved their bytes than one alone (when
// one device alone was verified).
void report_speed_up(const Run& run);

// Prints the runs side by side: all devices, and one device too when `baseline`.
void report_tables(const std::vector<Run>& runs, bool baseline);

}  // namespace devices
