// The fastboot-over-UDP client against a device whose datagrams are the
// input: the negotiation (query and initialization replies), packet headers,
// continuations, error packets, stale and stray replies, and the fastboot
// replies on top (INFO, PROG, OKAY, FAIL, DATA) through a short session:
// two variable reads, a download with its data phase, and its status.
// Checks: every datagram the host sends fits the packet size negotiated,
// carries a known id and the sequence the exchange is at (a resend repeats
// it, a new exchange takes the next); a reply text is at most what its field
// holds; a data phase is never larger than asked for; PROG percentages
// passed on are at most 100.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash/fastboot.h"
#include "flash/thread_state.h"
#include "flash/udp_transport.h"
#include "fuzz_support.h"
#include "mock_socket.h"

namespace {

// The datagrams of the input: separated by this line; the first byte of the
// input chooses whether their sequence numbers are set to the one the host
// waits for (so that the input reaches past the negotiation).
constexpr std::string_view kSeparator = "\n--\n";
constexpr uint32_t kDownloadSize = 0x1000;

uint16_t sequence_of(const Bytes& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool follow = data[0] & 1;
    auto pieces = fuzz::split(data + 1, size - 1, kSeparator);
    size_t next = 0;

    auto state = std::make_shared<MockSocketState>();
    state->respond = [&](const Bytes& sent, MockSocketState& s) {
        if (next >= pieces.size()) return;
        std::string_view piece = pieces[next++];
        Bytes reply(piece.begin(), piece.end());
        if (follow && reply.size() >= 4) {
            reply[2] = sent[2];
            reply[3] = sent[3];
        }
        s.Queue(std::move(reply));
    };

    download_thread_state() = DownloadThreadState();
    fastboot_set_progress_sink([](uint32_t, uint32_t percent) { FUZZ_CHECK(percent <= 100); });
    std::string error;
    std::unique_ptr<Transport> transport = udp::AdoptSocket(std::make_unique<MockSocket>(state), &error);
    if (transport) {
        std::string value;
        if (fastboot_read_variable(*transport, "version", value)) FUZZ_CHECK(value.size() <= kFastbootCommandMax - 4);
        char response[kFastbootResponseSize];
        int64_t got = fastboot_request_begin(*transport, "download:00001000", kDownloadSize, response);
        FUZZ_CHECK(got <= kDownloadSize);
        if (got > 0) {
            std::vector<uint8_t> payload(static_cast<size_t>(got), 0xA5);
            const uint32_t noAck = data[0] & 2 ? kTransportNoAck : 0;
            if (fastboot_send_payload(*transport, payload.data(), static_cast<uint32_t>(got) | noAck) >= 0)
                fastboot_read_response(*transport, 0, response);
        }
        if (got == 0) FUZZ_CHECK(strnlen(response, kFastbootResponseSize) < kFastbootResponseSize);
        fastboot_read_variable(*transport, "max-download-size", value);
        transport->Disconnect();
    }
    fastboot_set_progress_sink(nullptr);

    // The host's datagrams: a 4-byte header of a known id, at most the
    // packet size, and sequence numbers that go up by one per exchange.
    size_t packet = udp::kMinPacketSize;
    int32_t last = -1;
    bool initialized = false;
    for (size_t i = 0; i < state->sent.size(); ++i) {
        const Bytes& sent = state->sent[i];
        FUZZ_CHECK(sent.size() >= udp::kHeaderSize && sent.size() <= packet);
        // A continuation is prompted with the reply's id, an error's included.
        FUZZ_CHECK(sent[0] <= udp::kIdFastboot);
        const uint16_t seq = sequence_of(sent);
        if (i == 0) FUZZ_CHECK(sent[0] == udp::kIdDeviceQuery && seq == 0);
        // The query's reply sets where the numbering goes on.
        const bool restart = sent[0] == udp::kIdInitialization && !initialized;
        if (last >= 0 && !restart)
            FUZZ_CHECK(seq == static_cast<uint16_t>(last) || seq == static_cast<uint16_t>(last + 1));
        last = seq;
        if (sent[0] == udp::kIdInitialization) initialized = true;
        if (sent[0] == udp::kIdFastboot) packet = udp::kHostPacketSize;  // at most the host's size
    }
    return 0;
}
