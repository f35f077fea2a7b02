// The kinds of port a device can be on. The kind is read once from the
// port's identity when the port is described (port_enum.h) and decides how
// the device's link and its flashing client carry a download; it travels as
// this type from the port list up to the flashing client.
#pragma once

#include <cstdint>

enum class PortKind : uint8_t {
    SerialLine,  // a UART or a USB-serial adapter: every packet acknowledged
    BootRomUsb,  // the boot ROM's own USB port: image data without acknowledgement
};

// Any thread. The kind of a port with these USB identifiers: the boot ROM's
// own port is vendor 0x2ECC, product 0x3017 or 0x3004.
constexpr PortKind port_kind_of(uint32_t vendorId, uint32_t productId) {
    return vendorId == 0x2ECC && (productId == 0x3017 || productId == 0x3004) ? PortKind::BootRomUsb
                                                                              : PortKind::SerialLine;
}

// Any thread. Image data (sparse data only) goes to a device on a port of
// this kind without acknowledgement, the link writing it to the port in
// windows; every other packet is acknowledged.
constexpr bool port_kind_sends_unacked(PortKind kind) { return kind == PortKind::BootRomUsb; }
