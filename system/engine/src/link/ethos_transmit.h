// The transmit path from the network stack to the links, and what the link
// learns from the device's replies on the way back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SerialLink;

// Loop thread: one Ethernet frame from the stack. Returns the answer the link
// makes up in the device's place for the stack ("no response": the link is
// closing, another device took its port, or the device is silent), empty
// when the frame went its way.
std::vector<uint8_t> ethos_transmit_ethernet(const uint8_t* frame, size_t length);

// A download thread: its own acknowledged packet written straight to its
// port when nothing on the loop's side stands in the way (the port has
// nothing else to write, no earlier frame of the thread waits in the frame
// queue, the link is neither closing nor silent, no capture runs). The wire
// is the same as through the loop. False when the frame must take the
// loop's way.
bool ethos_transmit_own(const uint8_t* frame, size_t length);

// Loop thread: a data frame from the device, read before it reaches the stack.
void ethos_snoop_reply(SerialLink& link, const uint8_t* frame, size_t length);

// Loop thread: the answer in the device's place ("no response") to the
// download thread's last acknowledged request, for the stack; empty when it
// sent none.
std::vector<uint8_t> ethos_last_request_answer(SerialLink& link);

// The 77-byte "no response" answer to a UDP request frame; empty for a frame
// shorter than 66 bytes.
std::vector<uint8_t> ethos_no_response_frame(const uint8_t* request, size_t length);

// Internet checksum (RFC 1071) continued from `sum`; `oddPosition` when the
// first byte falls on the low half of a word. Returns the folded 16-bit sum.
uint32_t ethos_checksum_accumulate(uint32_t sum, const uint8_t* data, size_t length, bool oddPosition);
