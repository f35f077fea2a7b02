// bench/devices' passes, each in a child process of its own: N simulated
// devices through the engine, and the pty floor (no engine) that acked
// figures are read against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "pty_floor.h"

namespace devices {

// The bench's options (devices.cpp reads them); a pass takes the devices' part.
struct Options {
    int count = 32;
    uint64_t rate = 300000;
    size_t imageSize = 4u << 20;
    uint64_t maxDownloadSize = 16u << 20;
    int perProcess = 8;
    int timeoutS = 600;
    bool baseline = true;
    bool floorOnly = false;
    std::string transport = "usb";
    std::vector<std::string> before;  // other builds of libkelvo.so, run first
};

// Loads the engine library (`lib`, or this build's when empty) as a pass
// would, in a child; the loader's message when it fails, empty when it loads.
std::string engine_load_error(const std::string& lib);

// `count` devices get the image in `package` through the engine (`lib`, or
// this build's when empty). The pass's figures: {"error"} when it could not
// run; otherwise "devices" (location, status, seconds, running, verified,
// identity, target each), "wall", "cpu", "switches", "sendSeconds", the
// packets on the wire ("ackedPackets", "unackedPackets", "windows"),
// "peakRssKiB", "peakAnonKiB", the simulators' "simProcesses", "simCpu",
// "simWait", "simWakes", the data phase's "phaseSeconds", "phaseCpu",
// "phaseSwitches", "phaseThreads" (when both of its ends were seen), and
// "errors" (log lines) and "kept" (the records' directory) when a device
// did not end well.
Json::Value engine_pass(const Options& o, int count, const std::string& package, const std::string& lib);

// `roundTrips` round trips of the pty floor at `rate` bytes a second.
bench::FloorResult floor_pass(uint64_t rate, long roundTrips);

}  // namespace devices
