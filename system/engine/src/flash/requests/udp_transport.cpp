/*
 * Carries fastboot bytes to one device over UDP datagrams, using resends where a stream would
 * deliver reliably. Create runs Negotiate, which learns the device's sequence number and agrees on
 * a packet size before any data moves. ReadSome and both write methods go through Transfer, which
 * slices outgoing data to that size. Each slice goes to ExchangePacket, which sends one packet,
 * waits for the matching reply, resends after time-outs and follows the device's continuation
 * packets. All exchanges share sequence_, and the calling thread's multiplier scales both the
 * reply waits and the number of data sends.
 */
#include "flash/requests/udp_transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "flash/thread_state.h"
#include "link/ethos_flow.h"

namespace udp {
namespace {

// Each negotiation packet is sent at most 4 times; with a multiplier of 3 that is 6 s of waiting
// in all.
constexpr int kNegotiationSends = 4;
constexpr uint32_t kReplyWaitMs = 500;
// Divided by the multiplier: about 60 s either way.
std::atomic<int> g_data_send_budget{120};

// The thread's multiplier; a thread that never set one counts as 1 rather
// than dividing by zero.
uint32_t multiplier() { return std::max<uint32_t>(download_thread_state().multiplier, 1); }

// With the multiplier of 3 that AdoptSocket sets, this gives 120 / 3 = 40 sends, each waiting 500
// × 3 = 1500 ms, so about 60 s. The division is integer, so a budget smaller than the multiplier
// gives 0 sends, and ExchangePacket then fails at once.
int data_sends() { return g_data_send_budget.load() / static_cast<int>(multiplier()); }

std::string format_error(const char* format, int value) {
    char text[96];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

}  // namespace

std::unique_ptr<UdpTransport> UdpTransport::Create(std::unique_ptr<Socket> socket,
                                                   std::string* error) {
    std::string unused;
    if (!error) error = &unused;
    std::unique_ptr<UdpTransport> transport(new UdpTransport(std::move(socket)));
    if (!transport->Negotiate(error)) return nullptr;
    return transport;
}

bool UdpTransport::Negotiate(std::string* error) {
    // The query goes out with sequence 0 and a 512-byte receive buffer, the smallest size a device
    // may announce, because the real size is not known yet.
    sequence_ = 0;
    packet_.assign(kMinPacketSize, 0);
    noAck_ = false;

    uint8_t reply[4];
    int64_t got = Transfer(kIdDeviceQuery, nullptr, 0, reply, sizeof(reply), kNegotiationSends, error);
    if (got < 0) return false;
    if (got < 2) {
        *error = "invalid query response from target";
        return false;
    }
    // The device names the sequence number to continue from. This overwrites the value the query's
    // own exchange just advanced.
    sequence_ = be16(reply);

    // Byte 0 is 0, then the version, then the host packet size in big-endian order: 8192 is 0x2000
    // and goes out as 0x20, 0x00.
    const uint8_t init[4] = {0, kProtocolVersion, kHostPacketSize >> 8, kHostPacketSize & 0xFF};
    got = Transfer(kIdInitialization, init, sizeof(init), reply, sizeof(reply), kNegotiationSends, error);
    if (got < 0) return false;
    if (got < 4) {
        *error = "invalid initialization response from target";
        return false;
    }
    const uint16_t version = be16(reply);
    const uint16_t deviceSize = be16(reply + 2);
    if (version == 0) {
        *error = format_error("target reported invalid protocol version %d", version);
        return false;
    }
    if (deviceSize < kMinPacketSize) {
        *error = format_error("target reported invalid packet size %d", deviceSize);
        return false;
    }
    // The smaller size wins. A device announcing 1500 gets 1500-byte packets carrying 1496 data
    // bytes each, while one announcing 16384 is held to 8192.
    const uint32_t packetSize = std::min<uint32_t>(deviceSize, kHostPacketSize);
    maxDataLength_ = packetSize - kHeaderSize;
    packet_.assign(packetSize, 0);
    return true;
}

int64_t UdpTransport::Transfer(uint8_t id, const uint8_t* tx, size_t txLength, uint8_t* rx,
                               size_t rxCapacity, int sends, std::string* error) {
    failErrno_ = 0;
    if (!socket_) {
        *error = "socket is closed";
        return -1;
    }
    // Acknowledged traffic after unacknowledged data waits until that data has
    // left the host: the retries of this exchange count from then on.
    if (!noAck_ && drainPending_) {
        ethos_flow_drain(download_thread_connection());
        drainPending_ = false;
    }
    int64_t total = 0;
    // Because this is a do-while, an empty tx still sends one packet; ReadSome relies on this to
    // prompt the device for data.
    do {
        // For example, 3000 bytes at 1496 per packet go out as 1496 and 1496 with the continuation
        // flag, then 8 without it.
        const bool more = txLength > maxDataLength_;
        const size_t slice = more ? maxDataLength_ : txLength;
        UdpPacketHeader header;
        header.id = id;
        header.flags = static_cast<uint8_t>((more ? kFlagContinuation : 0) | (noAck_ ? kFlagNoAck : 0));
        header.sequence[0] = static_cast<uint8_t>(sequence_ >> 8);
        header.sequence[1] = static_cast<uint8_t>(sequence_);
        const int64_t got = ExchangePacket(header, tx, slice, rx, rxCapacity, sends, error);
        if (got < 0) return -1;
        total += got;
        // Reply bytes beyond rxCapacity still count toward total, which lets ReadSome detect that
        // the device sent more than fits.
        if (static_cast<uint64_t>(got) < rxCapacity) {
            rx += got;
            rxCapacity -= static_cast<size_t>(got);
        } else {
            rxCapacity = 0;  // the rest is counted, not stored
        }
        tx += slice;
        txLength -= slice;
    } while (txLength > 0);
    return total;
}

int64_t UdpTransport::ExchangePacket(UdpPacketHeader header, const uint8_t* data, size_t length,
                                     uint8_t* rx, size_t rxCapacity, int sends, std::string* error) {
    error->clear();
    if (sends <= 0) {
        *error = "no response from target";
        return -1;
    }
    int64_t count = 0;
    int sendsLeft = sends;
    bool lastWasError = false;
    for (;;) {
        std::vector<SocketBuffer> pieces{{reinterpret_cast<const uint8_t*>(&header), kHeaderSize},
                                         {data, static_cast<uint32_t>(length)}};
        // Unacknowledged data waits for room in the host rather than piling up.
        const int64_t held = noAck_ ? static_cast<int64_t>(length) : 0;
        // The same held amount is released with -held if the send fails.
        ethos_flow_hold(download_thread_connection(), held);
        if (!socket_->SendGathered(std::move(pieces))) {
            failErrno_ = errno;
            *error = Socket::LastErrorText();
            ethos_flow_hold(download_thread_connection(), -held);
            return -1;
        }
        // An unacknowledged packet uses up a sequence number but waits for no reply; drainPending_
        // makes the next acknowledged Transfer drain the connection first.
        if (noAck_) {
            ++sequence_;
            drainPending_ = true;
            return 0;
        }

        // Wait for the reply to this packet, skipping strays and stale ones.
        int64_t got;
        bool resend = false;
        for (;;) {
            got = socket_->ReceiveSome(packet_.data(), packet_.size(),
                                       static_cast<int>(kReplyWaitMs * multiplier()));
            // Only a time-out uses up a send. Any other receive error ends the exchange at once,
            // with errno kept in failErrno_.
            if (got < 0) {
                if (!socket_->TimedOut()) {
                    failErrno_ = errno;
                    *error = Socket::LastErrorText();
                    return -1;
                }
                if (--sendsLeft > 0) {
                    resend = true;
                    break;
                }
                *error = "no response from target";
                return -1;
            }
            if (got < static_cast<int64_t>(kHeaderSize)) {
                *error = "protocol error: incomplete header";
                return -1;
            }
            const uint8_t replyId = packet_[0];
            const bool sameSequence =
                packet_[2] == header.sequence[0] && packet_[3] == header.sequence[1];
            // A reply with another sequence number or an unrelated id is dropped, and a new full
            // wait starts without using up a send.
            if (sameSequence && (replyId == header.id || replyId == kIdError)) break;
        }
        // A resend keeps sequence_ unchanged, so a late reply to an earlier try still matches.
        if (resend) continue;  // the same packet, the same sequence number

        ++sequence_;
        const uint8_t replyId = packet_[0];
        const uint8_t replyFlags = packet_[1];
        const uint8_t* payload = packet_.data() + kHeaderSize;
        const size_t payloadLength = static_cast<size_t>(got) - kHeaderSize;
        lastWasError = replyId == kIdError;
        if (lastWasError) {
            // Error payloads are gathered as text. Data payloads are counted in full but copied
            // only as far as the space left allows.
            error->append(reinterpret_cast<const char*>(payload), payloadLength);
        } else {
            count += static_cast<int64_t>(payloadLength);
            const size_t stored = std::min(payloadLength, rxCapacity);
            if (stored > 0) std::memcpy(rx, payload, stored);
            rx += stored;
            rxCapacity -= stored;
        }
        if (!(replyFlags & kFlagContinuation)) break;

        // The device has more: prompt for it with an empty packet of its id.
        header.id = replyId;
        header.flags = 0;
        header.sequence[0] = static_cast<uint8_t>(sequence_ >> 8);
        header.sequence[1] = static_cast<uint8_t>(sequence_);
        data = nullptr;
        length = 0;
        // Each follow-up prompt gets a fresh set of sends, so the retry limit applies per packet
        // and not per exchange.
        sendsLeft = sends;
    }
    // Only the kind of the last reply decides failure; for an error reply, the gathered text gets
    // a prefix.
    if (lastWasError) {
        *error = "target reported error: " + *error;
        return -1;
    }
    return count;
}

int64_t UdpTransport::Failed(const char* text) {
    std::fprintf(stderr, "UDP error: %s\n", text);
    // failErrno_ stays 0 unless a socket call failed, so time-outs and protocol errors leave errno
    // at 0.
    errno = failErrno_;
    return -1;
}

int64_t UdpTransport::ReadSome(uint8_t* buffer, size_t capacity) {
    std::string error;
    const int64_t got = Transfer(kIdFastboot, nullptr, 0, buffer, capacity, data_sends(), &error);
    if (got < 0) return Failed(error.c_str());
    if (static_cast<uint64_t>(got) > capacity)
        return Failed("receive overflow, target sent too much fastboot data");
    return got;
}

int64_t UdpTransport::WriteUnacked(const uint8_t* data, uint32_t length) {
    // The flag lasts only for this one write, because WriteAll clears it after its Transfer
    // whether or not that succeeded.
    noAck_ = true;
    return WriteAll(data, length);
}

int64_t UdpTransport::WriteAll(const uint8_t* data, uint32_t length) {
    std::string error;
    const int64_t got = Transfer(kIdFastboot, data, length, nullptr, 0, data_sends(), &error);
    noAck_ = false;
    if (got < 0) return Failed(error.c_str());
    // In acknowledged mode the replies to a write must be empty; any payload in them counts as a
    // failure.
    if (got > 0) return Failed("target sent fastboot data out-of-turn");
    return length;
}

void SetDataSendBudget(int sends) { g_data_send_budget.store(sends); }

int UdpTransport::Disconnect() {
    return disconnect_owned(socket_);
}

std::unique_ptr<Transport> AdoptSocket(std::unique_ptr<Socket> socket, std::string* error) {
    if (!socket) return nullptr;
    // It is set before Create, so negotiation already waits 1500 ms per reply.
    download_thread_state().multiplier = 3;
    return UdpTransport::Create(std::move(socket), error);
}

std::unique_ptr<Transport> OpenTransport(const std::string& host, int port, std::string* error) {
    return AdoptSocket(Socket::ConnectClient(Socket::kUdp, host, port, error), error);
}

}  // namespace udp
