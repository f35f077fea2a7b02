// The kinds of port a device can be on. The kind is read once from the
// port's identity when the port is described (port_enum.h) and decides how
// the port is listed, whether it is enabled by itself, and how the device's
// link and its flashing client carry a download; it travels as this type
// from the port list up to the flashing client. A boot ROM's USB port is a
// kind of its own with a row of the table below that says all of this; every
// other port is a serial line. A new kind is a value here and its row.
#pragma once

#include <cstdint>

enum class PortKind : uint8_t {
    SerialLine,  // a UART or a USB-serial adapter: every packet acknowledged
    BootRomUsb,  // the boot ROM's own USB port: image data without acknowledgement
};

// A boot ROM's USB port. Such a port is listed with "usbOnly" only when its
// bus description is the row's, and otherwise too unless it reports another
// one; "usbAutoEnable" enables it as it is listed.
struct PortKindRow {
    PortKind kind;
    uint32_t vendorId;
    uint32_t productIds[4];   // its products; unused places 0
    const char* description;  // what the port reports on its bus
    // Image data (sparse data only) goes to the device without
    // acknowledgement, the link writing it to the port in windows; every
    // other packet is acknowledged.
    bool unacked;
};

inline constexpr PortKindRow kPortKinds[] = {
    {PortKind::BootRomUsb, 0x2ECC, {0x3017, 0x3004}, "Ovix Usb Boot Port", true},
};

// Any thread. The row of `kind`; null for a serial line.
constexpr const PortKindRow* port_kind_row(PortKind kind) {
    for (const PortKindRow& row : kPortKinds)
        if (row.kind == kind) return &row;
    return nullptr;
}

// Any thread. The kind of a port with these USB identifiers.
constexpr PortKind port_kind_of(uint32_t vendorId, uint32_t productId) {
    for (const PortKindRow& row : kPortKinds)
        for (uint32_t product : row.productIds)
            if (product != 0 && row.vendorId == vendorId && product == productId) return row.kind;
    return PortKind::SerialLine;
}

// Any thread. A boot ROM's USB port (one with a row).
constexpr bool port_kind_is_boot_rom(PortKind kind) { return port_kind_row(kind) != nullptr; }

// Any thread. Image data goes to a device on a port of this kind without
// acknowledgement.
constexpr bool port_kind_sends_unacked(PortKind kind) {
    const PortKindRow* row = port_kind_row(kind);
    return row && row->unacked;
}

// Each row is a kind of its own with an identity of its own: a serial line
// has none, and no product of a vendor is in two rows.
constexpr bool port_kinds_keep_the_rules() {
    for (const PortKindRow& row : kPortKinds) {
        if (row.kind == PortKind::SerialLine || port_kind_row(row.kind) != &row || !row.description) return false;
        if (row.productIds[0] == 0) return false;
        for (uint32_t product : row.productIds)
            if (product != 0 && port_kind_of(row.vendorId, product) != row.kind) return false;
    }
    return true;
}
static_assert(port_kinds_keep_the_rules(), "a row breaks a rule of the port kinds' table (port/port_kind.h)");
