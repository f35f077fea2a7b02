// Port enumeration and the port filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/port_kind.h"

struct PortInfo {
    std::string path;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    std::string displayName;   // "Unknown name" when not available
    std::string locationInfo;  // "Unknown location" when not available
    PortKind kind = PortKind::SerialLine;  // read from the identity as the port is described
};

using PortListDone = void (*)(std::vector<PortInfo>& ports);

// Loop thread, before an enumeration is queued; read by every walk.
void port_set_usb_only(bool usbOnly);

// Loop thread: enumerates on the worker pool, completes on the loop thread
// (also with an empty list).
void port_queue_enumerate(PortListDone done);

// Any thread: every present port that passes the filter, in walk order.
std::vector<PortInfo> port_enumerate();

// Any thread: describes the port named `name` (exact match) when it exists
// and passes the filter.
bool port_lookup(const std::string& name, PortInfo& out);

// Any thread: the filter and description for a port the platform found (a
// virtual port that arrived with its file, or one of a walk); `out` is left
// as it was when the port does not pass.
struct PlatformPort;
bool port_passes_filter(const PlatformPort& port, PortInfo& out);
