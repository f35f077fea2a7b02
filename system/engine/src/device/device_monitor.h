// Hot-plug notifications for serial ports: a monitor thread queues arrivals
// and removals under a lock, the loop thread drains them into the table.
#pragma once

#include <cstdint>
#include <vector>

#include "device/port_enum.h"

struct PortNotification {
    uint32_t kind = 0;  // 0 arrival, 1 removal
    PortInfo port;      // a removal carries only the path
};

// Loop thread. `listed` are the ports the start's listing found, taken
// before the monitor watched: a port that came or went since is announced
// once the monitor runs.
void device_monitor_enable(bool enable, const std::vector<PortInfo>& listed = {});
void device_monitor_drain();
