// The serial link's receive side: device bytes into frames (flags, escapes,
// type markers, overlong frames) and the link handshake they drive (wake
// answer, hello, hello reply, the download's start).
// Checks: the frames do not depend on how the bytes were split into reads;
// every frame comes back from its own encoding; the link's stage, the
// device address it keeps, the hello replies it sends and the download
// target it starts follow a model of the handshake made from the frames.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "link/ethos_frame.h"
#include "link/ethos_link.h"
#include "link/link_local.h"
#include "link/link_port.h"
#include "link/serial_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint8_t type;
    Bytes payload;
    bool operator==(const Frame& o) const { return type == o.type && payload == o.payload; }
};

std::vector<Frame> decode_pieces(const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
    EthosDecoder decoder;
    std::vector<Frame> frames;
    size_t at = 0;
    for (size_t cut : cuts) {
        ethos_decode(decoder, data + at, cut - at, [&](uint8_t type, const uint8_t* p, size_t n) {
            frames.push_back({type, Bytes(p, p + n)});
        });
        at = cut;
    }
    ethos_decode(decoder, data + at, size - at, [&](uint8_t type, const uint8_t* p, size_t n) {
        frames.push_back({type, Bytes(p, p + n)});
    });
    return frames;
}

const uint8_t kHostMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
constexpr uint32_t kConnection = 7;

Bytes g_port;              // everything the link wrote to its port
std::string g_target;      // the download thread's target
PortKind g_kind;           // and the port kind it was given
int g_runs = 0;

void record_port(uint32_t connection, const uint8_t* data, size_t length) {
    FUZZ_CHECK(connection == kConnection);
    g_port.insert(g_port.end(), data, data + length);
}
int record_run(const char* target, PortKind kind, uint32_t connection, uint16_t) {
    FUZZ_CHECK(connection == kConnection);
    g_target = target;
    g_kind = kind;
    ++g_runs;
    return 0;
}

void check_handshake(const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
    ethos_set_port_writer(record_port);
    ethos_set_script_runner(record_run);
    g_port.clear();
    g_target.clear();
    g_runs = 0;
    const PortKind kind = size > 0 && (data[0] & 1) ? PortKind::BootRomUsb : PortKind::SerialLine;
    SerialLink* link = ethos_link_add_detached(kConnection, kind, 3);
    memcpy(link->hostMac, kHostMac, 6);

    // The model, read by read as the link gets them: "UUUU" moves a waking
    // link to hello; a device hello is answered with the host's address; a
    // hello reply while in hello starts the download once its read is
    // decoded, for the address the device has then. Both hellos set it,
    // except during the download: another address then is another device,
    // taken only once the download has ended.
    LinkStage stage = STAGE_WAKE;
    uint8_t mac[6] = {};
    uint8_t started[6] = {};
    int hellos = 0;
    EthosDecoder model;
    size_t at = 0;
    std::vector<size_t> ends(cuts);
    ends.push_back(size);
    for (size_t end : ends) {
        ethos_receive(kConnection, data + at, end - at);
        bool pending = false;
        ethos_decode(model, data + at, end - at, [&](uint8_t type, const uint8_t* p, size_t n) {
            if (type == ETHOS_DATA && n == 4 && memcmp(p, "UUUU", 4) == 0) {
                if (stage == STAGE_WAKE) stage = STAGE_HELLO;
            } else if ((type == ETHOS_HELLO || type == ETHOS_HELLO_REPLY) && n == 6) {
                if (stage != STAGE_RUNNING) memcpy(mac, p, 6);
                if (type == ETHOS_HELLO) ++hellos;
                if (type == ETHOS_HELLO_REPLY && stage == STAGE_HELLO) {
                    stage = STAGE_RUNNING;
                    pending = true;
                }
            }
        });
        if (pending) memcpy(started, mac, 6);
        at = end;
    }
    if (link->downloadThread.joinable()) link->downloadThread.join();

    FUZZ_CHECK(link->stage == stage);
    FUZZ_CHECK(memcmp(link->deviceMac, mac, 6) == 0);
    FUZZ_CHECK(g_runs == (stage == STAGE_RUNNING ? 1 : 0));

    // What went to the port: one hello reply per hello, each the host's address.
    std::vector<Frame> sent = decode_pieces(g_port.data(), g_port.size(), {});
    int replies = 0;
    for (const Frame& f : sent) {
        if (f.type != ETHOS_HELLO_REPLY) continue;
        FUZZ_CHECK(f.payload == Bytes(kHostMac, kHostMac + 6));
        ++replies;
    }
    FUZZ_CHECK(replies == hellos);

    if (g_runs == 1) {
        // The target names the device's link-local address, whose EUI-64
        // holds the address; the port's kind comes beside it.
        FUZZ_CHECK(g_kind == kind);
        const std::string prefix = "udp:";
        FUZZ_CHECK(g_target.compare(0, prefix.size(), prefix) == 0);
        uint8_t address[16];
        FUZZ_CHECK(inet_pton(AF_INET6, g_target.c_str() + prefix.size(), address) == 1);
        uint8_t back[6];
        FUZZ_CHECK(link_local_mac(address, back));
        FUZZ_CHECK(memcmp(back, started, 6) == 0);
    }
    ethos_link_remove_detached(kConnection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Reads of a few bytes each, their lengths taken from the bytes themselves.
    std::vector<size_t> cuts;
    for (size_t at = 0; size > 0;) {
        at += 1 + data[at] % 7;
        if (at >= size) break;
        cuts.push_back(at);
    }
    std::vector<Frame> whole = decode_pieces(data, size, {});
    FUZZ_CHECK(decode_pieces(data, size, cuts) == whole);

    for (const Frame& f : whole) {
        FUZZ_CHECK(!f.payload.empty() && f.payload.size() <= kEthosFrameBuffer);
        FUZZ_CHECK(f.type <= ETHOS_PROGRESS);
        Bytes wire = ethos_frame_bytes(f.payload.data(), f.payload.size(), f.type);
        FUZZ_CHECK(decode_pieces(wire.data(), wire.size(), {}) == std::vector<Frame>{f});
    }
    // The input itself as a payload of every type.
    if (size > 0 && size <= kEthosFrameBuffer) {
        for (uint8_t type = ETHOS_DATA; type <= ETHOS_PROGRESS; ++type) {
            Bytes wire = ethos_frame_bytes(data, size, type);
            FUZZ_CHECK(decode_pieces(wire.data(), wire.size(), {}) == (std::vector<Frame>{{type, Bytes(data, data + size)}}));
        }
    }
    check_handshake(data, size, cuts);
    return 0;
}
