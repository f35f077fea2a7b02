#include "port/port_monitor.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/loop.h"
#include "base/never_destroyed.h"
#include "platform/hotplug.h"

namespace {

std::mutex g_mutex;  // lives for the process: the monitor thread may post late
std::deque<PortNotification>& g_queue = never_destroyed<std::deque<PortNotification>>();
std::unique_ptr<HotplugWatcher>& g_watcher = never_destroyed<std::unique_ptr<HotplugWatcher>>();
bool g_started = false;
PortMonitorHooks g_hooks;

// Monitor thread: describe an arrival (the filter applies here) and queue it.
void on_hotplug(const HotplugEvent& ev) {
    PortNotification n;
    if (ev.arrival) {
        bool ok = ev.described ? port_passes_filter(ev.port, n.port) : port_lookup(ev.path, n.port);
        if (!ok) return;
        n.kind = 0;
    } else {
        n.kind = 1;
        n.port.path = ev.path;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_queue.push_back(n);
    }
    engine_post(port_monitor_drain);
}

void port_monitor_start(const std::vector<PortInfo>& listed) {
    if (g_started) return;
    g_started = true;
    g_watcher = std::make_unique<HotplugWatcher>();
    // A port is the listed one when it still passes the filter with the
    // same description.
    ListedPorts known;
    for (const auto& p : listed) known.paths.push_back(p.path);
    known.same = [listed](const PlatformPort& port, size_t i) {
        PortInfo now;
        const PortInfo& then = listed[i];
        return port_passes_filter(port, now) && now.path == then.path && now.vendorId == then.vendorId &&
               now.productId == then.productId && now.displayName == then.displayName &&
               now.locationInfo == then.locationInfo;
    };
    std::string error;
    if (!g_watcher->start(on_hotplug, std::move(known), error)) {
        // The start enumeration still stands; only hot-plug is lost.
        printf("%s\n", error.c_str());
        g_watcher.reset();
    }
    bool pending;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        pending = !g_queue.empty();
    }
    if (pending) engine_post(port_monitor_drain);
}

void port_monitor_stop() {
    if (!g_started) return;
    if (g_watcher) g_watcher->stop();
    g_watcher.reset();
    g_started = false;
}

}  // namespace

void port_monitor_set_hooks(const PortMonitorHooks& hooks) { g_hooks = hooks; }

void port_monitor_enable(bool enable, const std::vector<PortInfo>& listed) {
    if (enable)
        port_monitor_start(listed);
    else
        port_monitor_stop();
}

void port_monitor_drain() {
    // Entries left over from a stopped monitor wait for its next start.
    if (!g_started) return;
    std::unique_lock<std::mutex> lock(g_mutex);
    while (!g_queue.empty()) {
        PortNotification n = std::move(g_queue.front());
        g_queue.pop_front();
        lock.unlock();
        void (*told)(const PortInfo&) = n.kind == 0 ? g_hooks.arrival : g_hooks.removal;
        if (told) told(n.port);
        lock.lock();
    }
}
