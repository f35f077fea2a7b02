// Framing of the serial link: the encoder and the receive decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "link/ethos_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One decoded frame as the decoder reported it: the type and its own copy of the payload bytes.
// operator== lets EXPECT_EQ compare whole lists of frames.
struct Frame {
    uint8_t type;
    Bytes payload;
    bool operator==(const Frame& o) const { return type == o.type && payload == o.payload; }
};

// Feeds the bytes to the given decoder and collects every frame its callback reports. The decoder
// keeps its state between calls, so a frame split across two calls can still come back whole.
std::vector<Frame> decode(EthosDecoder& d, const Bytes& in) {
    std::vector<Frame> out;
    ethos_decode(d, in.data(), in.size(),
                 [&](uint8_t t, const uint8_t* p, size_t n) { out.push_back({t, Bytes(p, p + n)}); });
    return out;
}

// A fresh decoder for each call, so every case starts idle and no state is carried over from an
// earlier case.
std::vector<Frame> decode(const Bytes& in) {
    EthosDecoder d;
    return decode(d, in);
}

// Trace of the first case: opening 0x7E, then the type-2 marker 0x7D 0x22, then the payload with
// 0x7E sent as 0x7D 0x5E and 0x7D sent as 0x7D 0x5D, then the closing 0x7E. Type 0 writes no
// marker.
TEST(LinkFrame, EncodesTypeMarkerAndEscapes) {
    struct Case {
        uint8_t type;
        Bytes payload, wire;
    } cases[] = {
        {2, {0x02, 0x7E, 0x7D, 0x00, 0x11, 0x22}, {0x7E, 0x7D, 0x22, 0x02, 0x7D, 0x5E, 0x7D, 0x5D, 0x00, 0x11, 0x22, 0x7E}},
        {0, {}, {0x7E, 0x7E}},
        {0, {0x55, 0x7E}, {0x7E, 0x55, 0x7D, 0x5E, 0x7E}},
        {1, {'o', 'k'}, {0x7E, 0x7D, 0x21, 'o', 'k', 0x7E}},
        {5, {0xC8}, {0x7E, 0x7D, 0x25, 0xC8, 0x7E}},
        {0, {0x7D, 0x7E, 0x7E, 0x7D}, {0x7E, 0x7D, 0x5D, 0x7D, 0x5E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}},
        {0, {0x7E, 0x41, 0x42, 0x7D, 0x43}, {0x7E, 0x7D, 0x5E, 0x41, 0x42, 0x7D, 0x5D, 0x43, 0x7E}},
    };
    // An empty payload encodes to two flags, which decode to no frame at all, so that case expects
    // zero frames.
    for (const auto& c : cases) {
        EXPECT_EQ(ethos_frame_bytes(c.payload.data(), c.payload.size(), c.type), c.wire) << int(c.type);
        // What goes out comes back whole.
        EXPECT_EQ(decode(c.wire).size(), c.payload.empty() ? 0u : 1u);
        if (!c.payload.empty()) {
            EXPECT_EQ(decode(c.wire)[0], (Frame{c.type, c.payload}));
        }
    }
}

// Long payloads with flags and escape bytes anywhere (in runs, at the ends):
// no flag inside the frame, and the decoder gives the payload back.
TEST(LinkFrame, AnyPayloadComesBackWhole) {
    // Fixed seed for a linear congruential generator, so a failing round reproduces with the same
    // bytes.
    uint32_t x = 12345;
    for (int round = 0; round < 200; ++round) {
        // Sizes run from 1 to 1394 bytes, since (round * 7) % 1500 is at most 1393 for rounds
        // below 200.
        Bytes payload(1 + round * 7 % 1500);
        for (auto& b : payload) {
            x = x * 1664525u + 1013904223u;
            uint8_t pick = static_cast<uint8_t>(x >> 24);
            // About 40 in 256 of the bytes become 0x7E and about as many become 0x7D, so runs of
            // both, and bytes at both ends, are common.
            b = pick < 40 ? 0x7E : pick < 80 ? 0x7D : pick;
        }
        Bytes wire = ethos_frame_bytes(payload.data(), payload.size(), 0);
        // Only the first and last bytes may be 0x7E. An unescaped one inside would end the frame
        // early.
        EXPECT_EQ(std::count(wire.begin() + 1, wire.end() - 1, 0x7E), 0) << round;
        auto frames = decode(wire);
        ASSERT_EQ(frames.size(), 1u) << round;
        EXPECT_EQ(frames[0].payload, payload) << round;
    }
}

// The cases pin down idle, in-frame and escape handling: noise before a flag is dropped, and an
// escape followed by an unknown byte or a flag loses that byte.
TEST(LinkFrame, DecodesFrameBoundariesAsTheLinkDefinesThem) {
    Bytes mac{1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        Bytes wire;
        std::vector<Frame> frames;
    } cases[] = {
        {"wake answer", {0x7E, 'U', 'U', 'U', 'U', 0x7E}, {{0, {'U', 'U', 'U', 'U'}}}},
        {"double flag is one start", {0x7E, 0x7E, 0x7D, 0x23, 1, 2, 3, 4, 5, 6, 0x7E}, {{3, mac}}},
        {"closing flag opens nothing", {0x7E, 0x41, 0x7E, 0x42, 0x7E}, {{0, {0x41}}}},
        {"noise before a frame", {0x55, 0x55, 0x7D, 0x21, 0x7E, 0x41, 0x7E}, {{0, {0x41}}}},
        {"last type marker counts", {0x7E, 0x7D, 0x21, 0x41, 0x7D, 0x25, 0x7E}, {{5, {0x41}}}},
        {"unknown escape loses its byte", {0x7E, 0x41, 0x7D, 0x30, 0x42, 0x7E}, {{0, {0x41, 0x42}}}},
        {"escaped flag after escape is lost", {0x7E, 0x41, 0x7D, 0x7E, 0x42, 0x7E}, {{0, {0x41, 0x42}}}},
        {"escapes", {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}, {{0, {0x7E, 0x7D}}}},
        {"type marker alone is an empty frame", {0x7E, 0x7D, 0x22, 0x7E}, {}},
    };
    // c.what names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(decode(c.wire), c.frames) << c.what;
}

TEST(LinkFrame, ResumesAFrameSplitAcrossReads) {
    EthosDecoder d;
    // The read ends right after an escape byte, so the decoder must keep that pending escape for
    // the next call.
    EXPECT_TRUE(decode(d, {0x7E, 0x7D}).empty());
    EXPECT_TRUE(decode(d, {0x23, 1, 2, 3}).empty());
    EXPECT_EQ(decode(d, {4, 5, 6, 0x7E}), (std::vector<Frame>{{3, {1, 2, 3, 4, 5, 6}}}));
    // The decoder is idle again: the next frame starts with type 0.
    EXPECT_EQ(decode(d, {0x7E, 9, 0x7E}), (std::vector<Frame>{{0, {9}}}));
}

// A payload of kEthosFrameBuffer + 1 bytes is dropped whole, while one of exactly
// kEthosFrameBuffer bytes still arrives. This makes the buffer size the largest payload accepted.
TEST(LinkFrame, OverlongFrameIsDiscardedAndTheNextOneSurvives) {
    Bytes wire{0x7E};
    wire.insert(wire.end(), kEthosFrameBuffer + 1, 0x41);
    wire.push_back(0x7E);
    Bytes full{0x7E};
    full.insert(full.end(), kEthosFrameBuffer, 0x42);
    full.push_back(0x7E);
    // The second frame follows straight after the overlong one's closing flag, so it also shows
    // that the decoder recovers at once.
    wire.insert(wire.end(), full.begin(), full.end());
    auto frames = decode(wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Bytes(kEthosFrameBuffer, 0x42));
}

}  // namespace
