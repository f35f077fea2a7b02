// bench/devices: a device's wire, read back from its simulator's record.
#include "devices_wire.h"

#include <json/json.h>

#include "sim_host.h"

namespace devices {

Wire wire_of(const std::string& recordFile) {
    Wire w;
    for (const Json::Value& line : devsim::read_json_lines(recordFile)) {
        std::string kind = line["kind"].asString();
        if (kind == "window" && line["size"].asUInt64() > 0) ++w.windows;
        // Fastboot data packets (id 3) that carry data, first sends only.
        if (kind != "packet" || line["id"].asInt() != 3 || line["retransmission"].asBool() ||
            line.isMember("command") || line["length"].asUInt64() == 0)
            continue;
        if (line["flags"].asUInt() & 0x80)
            ++w.unacked;
        else
            ++w.acked;
    }
    return w;
}

std::string target_kind(const Wire& w) {
    if (w.windows || w.unacked) return "usb:udp:";
    if (w.acked) return "uart:udp:";
    return "?";
}

}  // namespace devices
