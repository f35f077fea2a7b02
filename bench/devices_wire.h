// bench/devices: what a simulated device received, read back from its
// simulator's record, and so which kind of link the engine ran with it.
#pragma once

#include <cstdint>
#include <string>

namespace devices {

// Data packets that waited for an acknowledgement, packets sent without
// one, raw windows.
struct Wire {
    uint64_t acked = 0, unacked = 0, windows = 0;
};

// From a device's record file (device-I.jsonl).
Wire wire_of(const std::string& recordFile);

// The target the engine gave the device's script follows from the wire: a
// "usb:" target sends image data without acknowledgement, a "uart:" one
// waits for every packet; "?" when no data came.
std::string target_kind(const Wire& w);

}  // namespace devices
