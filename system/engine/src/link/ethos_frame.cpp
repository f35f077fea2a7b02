/*
 * Encodes and decodes the serial link's byte-stuffed frames. Encoding writes an opening flag, an
 * escaped type marker for any type but data, the payload with each flag or escape byte turned into
 * an escape and the byte XOR 0x20, then a closing flag. Decoding is a three-state machine kept in
 * EthosDecoder across calls, so a frame may arrive split over any number of reads.
 */
#include "link/ethos_frame.h"

#include <cstring>

// Example: data payload {01 7E 02} gives 7E 01 7D 5E 02 7E, six bytes.
size_t ethos_frame_encode(const uint8_t* payload, size_t length, uint8_t type, uint8_t* out) {
    uint8_t* o = out;
    *o++ = kEthosFlag;
    // A type of 1 goes out as 7D 21; the decoder maps 0x21 to 0x25 back to the type.
    if (type != ETHOS_DATA) {
        *o++ = kEthosEscape;
        *o++ = static_cast<uint8_t>(type ^ 0x20);
    }
    // Runs without a byte to escape are found with memchr and copied whole;
    // the next flag and the next escape byte are each looked for once.
    const uint8_t* p = payload;
    const uint8_t* end = payload + length;
    // Each search starts at `p`, so the payload is scanned about once per byte value however many
    // escapes it holds.
    auto find = [&](uint8_t b) {
        const void* at = p < end ? memchr(p, b, static_cast<size_t>(end - p)) : nullptr;
        return at ? static_cast<const uint8_t*>(at) : end;
    };
    const uint8_t* nextFlag = find(kEthosFlag);
    const uint8_t* nextEscape = find(kEthosEscape);
    while (p < end) {
        // A match is only searched for again once the copy has passed it.
        if (nextFlag < p) nextFlag = find(kEthosFlag);
        if (nextEscape < p) nextEscape = find(kEthosEscape);
        const uint8_t* stop = nextFlag < nextEscape ? nextFlag : nextEscape;
        memcpy(o, p, static_cast<size_t>(stop - p));
        o += stop - p;
        p = stop;
        if (p == end) break;
        *o++ = kEthosEscape;
        *o++ = static_cast<uint8_t>(*p++ ^ 0x20);
    }
    *o++ = kEthosFlag;
    return static_cast<size_t>(o - out);
}

// Sized for the worst case, then shrunk to the encoded length.
std::vector<uint8_t> ethos_frame_bytes(const uint8_t* payload, size_t length, uint8_t type) {
    std::vector<uint8_t> out(ethos_frame_max(length));
    out.resize(ethos_frame_encode(payload, length, type, out.data()));
    return out;
}

namespace {

// Bytes past the buffer are dropped, but the frame is still consumed up to its closing flag.
void store(EthosDecoder& d, uint8_t b) {
    if (d.length < kEthosFrameBuffer)
        d.buffer[d.length] = b;
    else
        d.overflow = true;
    // Counted even when lost, so an overlong frame still ends at its flag.
    if (d.length < UINT32_MAX) ++d.length;
}

}  // namespace

// A frame ends on its closing flag and the decoder goes idle, so bytes before the next flag are
// discarded.
void ethos_decode(EthosDecoder& d, const uint8_t* data, size_t length, const EthosFrameSink& sink) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        switch (d.state) {
        case ETHOS_IDLE:
            if (b == kEthosFlag) {
                d.state = ETHOS_IN_FRAME;
                d.type = ETHOS_DATA;
                d.length = 0;
                d.overflow = false;
            }
            break;
        case ETHOS_IN_FRAME:
            if (b == kEthosEscape) {
                d.state = ETHOS_AFTER_ESCAPE;
            } else if (b == kEthosFlag) {
                // Back-to-back flags are one frame start.
                if (d.length == 0) break;
                // An overflowed frame is dropped silently; a delivered one never holds more than
                // kEthosFrameBuffer bytes.
                if (!d.overflow) sink(d.type, d.buffer, d.length);
                d.state = ETHOS_IDLE;
                d.type = ETHOS_DATA;
                d.length = 0;
                d.overflow = false;
            } else {
                store(d, b);
            }
            break;
        // The byte after an escape: 5E and 5D restore the flag and the escape byte, and 21 to 25
        // set the frame's type.
        default:
            d.state = ETHOS_IN_FRAME;
            if (b == 0x5E)
                store(d, kEthosFlag);
            else if (b == 0x5D)
                store(d, kEthosEscape);
            else if (b >= 0x21 && b <= 0x25)
                d.type = static_cast<uint8_t>(b ^ 0x20);
            // Anything else after an escape is lost.
            break;
        }
    }
}
