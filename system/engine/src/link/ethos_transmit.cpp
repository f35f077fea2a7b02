/*
 * Routes Ethernet frames from the network stack to the serial links, and reads the device's
 * replies on their way back. ethos_transmit_ethernet sends multicast and ICMPv6 frames to running
 * links and hands a link's download-thread UDP frames to send_owned. Under the link's snoop lock,
 * send_owned records the request headers, answers with a made-up "no response" for a closing,
 * displaced or silent device, starts the version probe, and writes the frame. ethos_transmit_own
 * is the download thread's direct path for the same acknowledged frames when the loop has nothing
 * pending. ethos_snoop_reply sets the probe result and a data phase's byte count, which
 * send_without_ack then streams either as text frames or, for windowed devices, as announced
 * windows.
 */
#include "link/ethos_transmit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/capture.h"
#include "link/ethos_flow.h"
#include "link/link_list.h"
#include "link/link_port.h"
#include "link/serial_link.h"
#include "link/udp6_frame.h"

using namespace udp6;

namespace {

// True when the payload, after the kPayload header bytes, begins with the n bytes of text; a frame
// too short for them never matches.
bool payload_starts(const uint8_t* frame, size_t length, const char* text, size_t n) {
    return length >= kPayload + n && memcmp(frame + kPayload, text, n) == 0;
}

// A text frame of the request's 4-byte packet header, then "data-request:" and the size as 8
// lowercase hex digits, e.g. 0x4000 gives "data-request:00004000", 25 bytes in all; size 0 closes
// the phase.
void announce(SerialLink& link, const uint8_t* frame, uint32_t size) {
    uint8_t payload[4 + 32];
    memcpy(payload, frame + kPacket, 4);
    int n = snprintf(reinterpret_cast<char*>(payload + 4), sizeof payload - 4, "data-request:%08x", size);
    ethos_send_frame(link, payload, 4 + static_cast<size_t>(n), ETHOS_TEXT);
}

// The window's bytes go in pieces, so its held data is released as the port
// drains rather than all at once.
void flush_window(SerialLink& link, const uint8_t* frame, uint32_t size) {
    announce(link, frame, size);
    for (uint32_t at = 0; at < size; at += static_cast<uint32_t>(kFlowPortPiece)) {
        uint32_t piece = std::min(size - at, static_cast<uint32_t>(kFlowPortPiece));
        ethos_port_write(link, link.window.data() + at, piece, piece);
    }
}

// A flag bit in the packet header marks a frame the device does not acknowledge; frames without a
// full header never count as such.
bool is_no_ack(const uint8_t* frame, size_t length) { return length >= kPayload && (frame[kPacketFlags] & kNoAck); }

// The payload bytes such a frame holds in the flow's count, 0 for every other frame; this is what
// each release gives back.
int64_t no_ack_payload(const uint8_t* frame, size_t length) {
    return is_no_ack(frame, length) ? static_cast<int64_t>(length - kPayload) : 0;
}

void send_without_ack(SerialLink& link, const uint8_t* frame, size_t length) {
    // Without the windowed probe result, the bytes from kPacket on go as one text frame, its
    // payload counted as held until written.
    if (link.probe != PROBE_WINDOWS) {
        std::vector<uint8_t> text = ethos_frame_bytes(frame + kPacket, length - kPacket, ETHOS_TEXT);
        ethos_port_write(link, text.data(), text.size(), no_ack_payload(frame, length));
        return;
    }
    const uint8_t* data = frame + kPayload;
    uint32_t n = static_cast<uint32_t>(length - kPayload);
    link.remaining -= n;
    // Windowed: payloads gather in link.window. Were kBulkWindow 1024 with 900 filled, a 200-byte
    // payload fills the 124 left, sends the full window and keeps the other 76 at its start.
    if (link.windowFill + n >= kBulkWindow) {
        uint32_t head = static_cast<uint32_t>(kBulkWindow) - link.windowFill;
        memcpy(link.window.data() + link.windowFill, data, head);
        flush_window(link, frame, static_cast<uint32_t>(kBulkWindow));
        memcpy(link.window.data(), data + head, n - head);
        link.windowFill = n - head;
    } else {
        memcpy(link.window.data() + link.windowFill, data, n);
        link.windowFill += n;
    }
    // remaining, set from the device's DATA reply, reaching 0 ends the phase: any partial window
    // goes out, then a size-0 announcement.
    if (link.remaining == 0) {
        link.dataReplyTaken = false;  // the phase is over: the next reply is a new one
        if (link.windowFill != 0) {
            flush_window(link, frame, link.windowFill);
            link.windowFill = 0;
        }
        announce(link, frame, 0);
    }
    // The flow learns how many bytes still sit unsent in the window.
    ethos_flow_set_parked(link, link.windowFill);
}

// Under the link's snoop lock: the download thread sent the acknowledged
// request `frame`. Its headers are those of every request of the download.
void note_request_locked(SerialLink& link, const uint8_t* frame) {
    // Only the first acknowledged request's headers are kept; the release store lets
    // ethos_transmit_own see them taken without the lock.
    if (!link.requestHeaderTaken.load(std::memory_order_relaxed)) {
        memcpy(link.requestHeader, frame, kPayload);
        link.requestHeaderTaken.store(true, std::memory_order_release);
    }
    // Bit 16 marks that a sequence was stored, so seq 5 is kept as 0x10005 and a stored seq 0
    // still reads as present.
    link.lastRequestSeq.store(0x10000u | be16(frame + kPacketSeq), std::memory_order_relaxed);
}

// The frame belongs to this link's download thread; unacknowledged data that
// goes nowhere leaves the flow's count at once. Returns the answer made up
// in the device's place, if any.
std::vector<uint8_t> send_owned(SerialLink& link, const uint8_t* frame, size_t length) {
    // The reply snoop may run on the download thread meanwhile.
    std::lock_guard<std::mutex> lock(link.snoopMutex);
    // Outside STAGE_RUNNING the frame is dropped and its held count given back.
    if (link.stage != STAGE_RUNNING) {
        ethos_flow_release(link, no_ack_payload(frame, length));
        return {};
    }
    if (length >= kPayload && !is_no_ack(frame, length)) note_request_locked(link, frame);
    // These cases answer in the device's place even for a frame it would not acknowledge.
    if (link.closing || link.otherDevice.load() || ethos_device_silent(link)) {
        ethos_flow_release(link, no_ack_payload(frame, length));
        return ethos_no_response_frame(frame, length);
    }
    if (is_no_ack(frame, length)) {
        send_without_ack(link, frame, length);
        return {};
    }
    // The 14 bytes of "getvar:version" fill an 80-byte frame's payload exactly; the reply is
    // expected at the next sequence (7 after 6, 0xFFFF wrapping to 0), where ethos_snoop_reply
    // reads it.
    if (length == 80 && link.probe == PROBE_NONE && payload_starts(frame, length, "getvar:version", 14)) {
        link.probe = PROBE_SENT;
        link.expectedSeq = static_cast<uint16_t>(be16(frame + kPacketSeq) + 1);
    }
    ethos_send_frame(link, frame, length, ETHOS_DATA);
    return {};
}

// Adds carries above bit 15 back into the low 16 bits until none remain, as one's-complement
// addition needs.
uint32_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

}  // namespace

uint32_t ethos_checksum_accumulate(uint32_t sum, const uint8_t* data, size_t length, bool oddPosition) {
    for (size_t i = 0; i < length; ++i) {
        // Bytes alternate between the high and low halves of 16-bit words, oddPosition swapping
        // the pairing: 0x12 then 0x34 from an even start add 0x1234. A trailing odd byte is a high
        // half padded with zero.
        bool high = ((i & 1) == 0) != oddPosition;
        sum += high ? static_cast<uint32_t>(data[i]) << 8 : data[i];
        // Folding at the first carry keeps sum under 17 bits, so no addition overflows.
        if (sum & 0xFFFF0000u) sum = fold(sum);
    }
    return fold(sum);
}

std::vector<uint8_t> ethos_no_response_frame(const uint8_t* req, size_t length) {
    if (length < kPayload) return {};
    static const char kText[] = "no response";
    // UDP header 8, packet header 4, text 11: 23 bytes, also written as the IPv6 payload length at
    // offset 18.
    const uint16_t udpLength = 8 + 4 + 11;
    std::vector<uint8_t> out(kPayload + 11, 0);
    uint8_t* f = out.data();
    // The answer mirrors the request: hardware addresses, IPv6 addresses and UDP ports swapped;
    // traffic class, flow label, next header and hop limit kept.
    memcpy(f, req + 6, 6);
    memcpy(f + 6, req, 6);
    memcpy(f + 12, req + 12, 2 + 4);  // EtherType, IPv6 version/class/flow
    put_be16(f + 18, udpLength);
    f[kNextHeader] = req[kNextHeader];
    f[21] = req[21];
    memcpy(f + kSrcAddr, req + kDstAddr, 16);
    memcpy(f + kDstAddr, req + kSrcAddr, 16);
    memcpy(f + kSrcPort, req + kDstPort, 2);
    memcpy(f + kDstPort, req + kSrcPort, 2);
    put_be16(f + kUdpLength, udpLength);
    // The packet header's first two bytes are cleared, so the answer carries no no-ack flag; only
    // the sequence comes from the request.
    f[kPacket] = 0;
    f[kPacket + 1] = 0;
    memcpy(f + kPacketSeq, req + kPacketSeq, 2);
    memcpy(f + kPayload, kText, 11);
    // IPv6 pseudo-header: the 32-bit upper-layer length (23 fits its last byte) and next header
    // UDP; the addresses are summed from the frame.
    uint8_t pseudo[8] = {0, 0, 0, static_cast<uint8_t>(udpLength), 0, 0, 0, kProtoUdp};
    uint32_t sum = ethos_checksum_accumulate(0, f + kSrcAddr, 32, false);
    sum = ethos_checksum_accumulate(sum, pseudo, sizeof pseudo, false);
    // The checksum field is still zero from the vector's initialization while summed.
    sum = ethos_checksum_accumulate(sum, f + kSrcPort, udpLength, false);
    uint16_t check = static_cast<uint16_t>(~sum & 0xFFFF);
    // A computed 0 goes as 0xFFFF, since 0 in a UDP checksum means none.
    put_be16(f + kUdpChecksum, check == 0 ? 0xFFFF : check);
    return out;
}

std::vector<uint8_t> ethos_transmit_ethernet(const uint8_t* frame, size_t length) {
    if (length < 14) return {};
    // 33:33 is the Ethernet prefix of IPv6 multicast; such frames go to every running link, and
    // links in other stages miss them.
    bool multicast = frame[0] == 0x33 && frame[1] == 0x33;
    for (SerialLink* link : ethos_links()) {
        if (multicast) {
            if (link->stage == STAGE_RUNNING) ethos_send_frame(*link, frame, length, ETHOS_DATA);
            continue;
        }
        if (memcmp(frame, link->deviceMac, 6) != 0 || length <= kNextHeader) continue;
        uint8_t next = frame[kNextHeader];
        if (next == kProtoIcmp6) {
            if (link->stage == STAGE_RUNNING) ethos_send_frame(*link, frame, length, ETHOS_DATA);
            continue;
        }
        // length >= kDstPort makes the two source-port bytes present; the first link whose host
        // port sent the frame returns send_owned's answer.
        if (next == kProtoUdp && length >= kDstPort && be16(frame + kSrcPort) == link->hostPort)
            return send_owned(*link, frame, length);
    }
    // No link took it: a download thread's unacknowledged data is dropped,
    // and its link no longer counts it.
    if (multicast || length < kPayload || frame[kNextHeader] != kProtoUdp) return {};
    // The first link with the frame's source port gets back the held count.
    for (SerialLink* link : ethos_links())
        if (be16(frame + kSrcPort) == link->hostPort) {
            ethos_flow_release(*link, no_ack_payload(frame, length));
            break;
        }
    return {};
}

bool ethos_transmit_own(const uint8_t* frame, size_t length) {
    // Only a download thread has a link here; the frame must fit the encode buffer, be
    // acknowledged UDP from the thread's host port and go to its own device, compared by key.
    SerialLink* link = ethos_thread_link();
    if (!link || length < kPayload || length > kEthosFrameBuffer || frame[kNextHeader] != kProtoUdp) return false;
    if (be16(frame + kSrcPort) != link->hostPort || is_no_ack(frame, length)) return false;
    if (ethos_mac_key(frame) != link->deviceMacKey.load()) return false;
    // The version probe is followed on the loop, as are the made-up answers
    // of a closing link or a silent device, and the capture.
    if (length == 80 && payload_starts(frame, length, "getvar:version", 14)) return false;
    // A queued earlier frame would be overtaken by a direct write; each of these cases sends the
    // frame the loop's way.
    if (link->queuedFrames.load() != 0 || link->closing.load() || link->otherDevice.load() ||
        ethos_device_silent(*link) || capture_recording())
        return false;
    // Noted before it goes: another device's hello meanwhile answers it.
    if (link->requestHeaderTaken.load(std::memory_order_acquire)) {
        // Once the header is taken only the sequence changes, so the acquire load lets this skip
        // the snoop lock.
        link->lastRequestSeq.store(0x10000u | be16(frame + kPacketSeq), std::memory_order_relaxed);
    } else {
        std::lock_guard<std::mutex> lock(link->snoopMutex);
        note_request_locked(*link, frame);
    }
    // Sized for the largest encoding of a kEthosFrameBuffer frame, the bound checked above.
    uint8_t wire[ethos_frame_max(kEthosFrameBuffer)];
    size_t n = ethos_frame_encode(frame, length, ETHOS_DATA, wire);
    return ethos_port_write_now(*link, wire, n);
}

std::vector<uint8_t> ethos_last_request_answer(SerialLink& link) {
    uint8_t request[kPayload];
    {
        std::lock_guard<std::mutex> lock(link.snoopMutex);
        uint32_t seq = link.lastRequestSeq.load(std::memory_order_relaxed);
        // Without a stored header, or with bit 16 clear, no request was noted and nothing is
        // answered.
        if (!link.requestHeaderTaken.load(std::memory_order_relaxed) || !(seq & 0x10000u)) return {};
        memcpy(request, link.requestHeader, kPayload);
        put_be16(request + kPacketSeq, static_cast<uint16_t>(seq));
    }
    // Built outside the lock from the copied header, whose stored sequence was replaced by the
    // last one.
    return ethos_no_response_frame(request, kPayload);
}

void ethos_snoop_reply(SerialLink& link, const uint8_t* frame, size_t length) {
    if (length <= kNextHeader || frame[kNextHeader] != kProtoUdp) return;
    // A DATA reply needs 12 payload bytes: "DATA" and 8 hex digits of the size.
    if (payload_starts(frame, length, "DATA", 4) && length >= kPayload + 12) {
        // A status read sent again while its reply was on the way is answered
        // twice; the repeat can come after the data has started, and counting
        // from it again would keep the last window from ever going out.
        uint16_t seq = be16(frame + kPacketSeq);
        // A repeated reply, recognized by its sequence, is ignored so it can't restart the count.
        if (link.dataReplyTaken && seq == link.dataReplySeq) return;
        link.dataReplyTaken = true;
        link.dataReplySeq = seq;
        uint32_t size = 0;
        // Up to 8 hex digits, either case, stopping at the first other byte: "DATA00004000" gives
        // 16384, and "12" followed by a space gives 0x12.
        for (size_t i = 0; i < 8; ++i) {
            uint8_t c = frame[kPayload + 4 + i];
            uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10u;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10u;
            else
                break;
            size = size * 16 + digit;
        }
        // send_without_ack counts this down as no-ack payloads go.
        link.remaining = size;
        return;
    }
    // Only the reply matched by expectedSeq settles a pending probe; a reply other than OKAY
    // leaves it pending.
    if (link.probe != PROBE_SENT || length < kPayload || be16(frame + kPacketSeq) != link.expectedSeq) return;
    if (!payload_starts(frame, length, "OKAY", 4)) return;
    // "0.4" selects framed text, "0.5" windows; any other OKAY returns to PROBE_NONE, so a later
    // getvar:version probes again.
    if (payload_starts(frame, length, "OKAY0.4", 7))
        link.probe = PROBE_FRAMED;
    else if (payload_starts(frame, length, "OKAY0.5", 7))
        link.probe = PROBE_WINDOWS;
    else
        link.probe = PROBE_NONE;
}
