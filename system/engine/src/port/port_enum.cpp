#include "port/port_enum.h"

#include <atomic>
#include <memory>

#include "base/loop.h"
#include "platform/port_scan.h"

namespace {

std::atomic<bool> g_usb_only{false};

// A boot ROM's port passes with its kind's description (and, unless only
// those are listed, with none); any other port unless only those are listed.
bool passes_filter(const PlatformPort& p, PortKind kind) {
    const PortKindRow* bootRom = port_kind_row(kind);
    bool bootDescription = bootRom && p.hasDescription && p.description == bootRom->description;
    if (g_usb_only.load()) return bootDescription;
    return !bootRom || !p.hasDescription || bootDescription;
}

}  // namespace

void port_set_usb_only(bool usbOnly) { g_usb_only.store(usbOnly); }

// The port as the engine shows it, its kind read from its identity here
// alone.
bool port_passes_filter(const PlatformPort& p, PortInfo& out) {
    PortKind kind = port_kind_of(p.vendorId, p.productId);
    if (!passes_filter(p, kind)) return false;
    out = PortInfo();
    out.path = p.path;
    out.vendorId = p.vendorId;
    out.productId = p.productId;
    out.displayName = p.hasDisplayName ? p.displayName : "Unknown name";
    // The location is only known together with the description.
    out.locationInfo = p.hasDescription && p.hasLocation ? p.locationInfo : "Unknown location";
    out.kind = kind;
    return true;
}

std::vector<PortInfo> port_enumerate() {
    std::vector<PortInfo> list;
    PortInfo info;
    for (const auto& p : platform_list_ports())
        if (port_passes_filter(p, info)) list.push_back(std::move(info));
    return list;
}

bool port_lookup(const std::string& name, PortInfo& out) {
    for (const auto& p : platform_list_ports())
        if (p.path == name) return port_passes_filter(p, out);
    return false;
}

void port_queue_enumerate(PortListDone done) {
    auto list = std::make_shared<std::vector<PortInfo>>();
    engine_queue_work([list] { *list = port_enumerate(); },
                      [list, done] {
                          if (done) done(*list);
                      });
}
