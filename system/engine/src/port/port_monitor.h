// Hot-plug notifications for serial ports: a monitor thread queues arrivals
// and removals under a lock, the loop thread drains them into the handlers
// the engine set (the device table, which stands above this floor).
#pragma once

#include <cstdint>
#include <vector>

#include "port/port_enum.h"

struct PortNotification {
    uint32_t kind = 0;  // 0 arrival, 1 removal
    PortInfo port;      // a removal carries only the path
};

// Where the drain hands each arrival and removal: set by the engine at init.
// Unset, nobody is told.
struct PortMonitorHooks {
    void (*arrival)(const PortInfo& port) = nullptr;
    void (*removal)(const PortInfo& port) = nullptr;
};
// Loop thread.
void port_monitor_set_hooks(const PortMonitorHooks& hooks);

// Loop thread. `listed` are the ports the start's listing found, taken
// before the monitor watched: a port that came or went since is announced
// once the monitor runs.
void port_monitor_enable(bool enable, const std::vector<PortInfo>& listed = {});
void port_monitor_drain();
