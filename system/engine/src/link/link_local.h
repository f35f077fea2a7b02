// Link-local IPv6 addresses of the modified EUI-64 form (fe80::/64, the
// hardware address in the interface identifier with ff:fe in its middle and
// the universal/local bit flipped): a device is reached at the one made from
// the hardware address of its hello, and a frame to such an address goes to
// the hardware address read back from it. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <string>

// Any thread. The link-local address of hardware address `mac`.
void link_local_address(const uint8_t mac[6], uint8_t address[16]);

// Any thread. That address as text: "fe80::211:22ff:fe33:4455" for
// 00:11:22:33:44:55.
std::string link_local_text(const uint8_t mac[6]);

// Any thread. The hardware address inside a link-local address of that
// form; false for any other address.
bool link_local_mac(const uint8_t address[16], uint8_t mac[6]);
