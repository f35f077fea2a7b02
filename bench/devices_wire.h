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

// How the engine ran the device's script, as the wire shows it: "usb:udp:"
// when image data went without acknowledgement (a boot-ROM USB port),
// "uart:udp:" when every packet waited for its reply; "?" when no data came.
// The labels are the targets older engines built, so runs of any build
// compare.
std::string target_kind(const Wire& w);

}  // namespace devices
