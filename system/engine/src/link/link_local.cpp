/*
 * Converts between a 6-byte hardware address and its fe80::/64 link-local IPv6 address in modified
 * EUI-64 form, with ff:fe in the middle and the universal/local bit flipped.
 */
#include "link/link_local.h"

#include <arpa/inet.h>

#include <cstring>

namespace {
// Where the hardware address's bytes sit in the address; bytes 11 and 12
// hold ff:fe.
constexpr int kMacAt[6] = {8, 9, 10, 13, 14, 15};
constexpr uint8_t kUniversalLocal = 0x02;
const uint8_t kPrefix[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
}  // namespace

void link_local_address(const uint8_t mac[6], uint8_t address[16]) {
    memset(address, 0, 16);
    memcpy(address, kPrefix, sizeof kPrefix);
    address[11] = 0xFF;
    address[12] = 0xFE;
    for (int i = 0; i < 6; ++i) address[kMacAt[i]] = mac[i];
    // For example 00:11:22:33:44:55 gives fe80::211:22ff:fe33:4455.
    address[kMacAt[0]] ^= kUniversalLocal;
}

std::string link_local_text(const uint8_t mac[6]) {
    uint8_t address[16];
    link_local_address(mac, address);
    char text[64] = {};
    // inet_ntop failing yields an empty string.
    if (!inet_ntop(AF_INET6, address, text, sizeof text)) return std::string();
    return text;
}

bool link_local_mac(const uint8_t address[16], uint8_t mac[6]) {
    // Only the exact fe80:0:0:0 prefix with ff:fe at bytes 11 and 12 yields a hardware address.
    if (memcmp(address, kPrefix, sizeof kPrefix) != 0 || address[11] != 0xFF || address[12] != 0xFE) return false;
    for (int i = 0; i < 6; ++i) mac[i] = address[kMacAt[i]];
    mac[0] ^= kUniversalLocal;
    return true;
}
