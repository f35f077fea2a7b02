// Where the fields of a download packet sit in an Ethernet frame: UDP over
// IPv6 without extension headers, then the packet's own header (id, flags,
// sequence) and its payload. Defined once for every file that reads or
// makes such a frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"

namespace udp6 {

constexpr size_t kNextHeader = 20;
constexpr size_t kSrcAddr = 22;
constexpr size_t kDstAddr = 38;
constexpr size_t kSrcPort = 54;
constexpr size_t kDstPort = 56;
constexpr size_t kUdpLength = 58;
constexpr size_t kUdpChecksum = 60;
constexpr size_t kPacket = 62;  // id, flags, sequence
constexpr size_t kPacketFlags = 63;
constexpr size_t kPacketSeq = 64;
constexpr size_t kPayload = 66;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmp6 = 58;
constexpr uint8_t kNoAck = 0x80;  // packet flag: sent without acknowledgement

using ::be16;
inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace udp6
