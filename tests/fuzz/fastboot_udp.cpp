// The fastboot-over-UDP client against a device whose datagrams are the
// input: the negotiation (query and initialization replies), packet headers,
// continuations, error packets, stale and stray replies, and the fastboot
// replies on top (INFO, PROG, OKAY, FAIL, DATA) through a short session:
// two variable reads, a download with its data phase, and its status.
// Checks: every datagram the host sends fits the packet size negotiated,
// carries a known id and the sequence the exchange is at (a resend repeats
// it, a new exchange takes the next); a data phase is never larger than
// asked for. And the results, read here from the datagrams the client
// received, not by the client's code: whether the negotiation succeeds and
// the packet size it settles on; what each transport call hands up (the
// payload of the replies that answer its packets, or a failure for an error
// packet, a short packet or silence); and what the request layer makes of
// each reply it reads: its kind, its text (the line an INFO prints, the
// OKAY text as the response or variable, the FAIL text as the error) and
// a DATA phase's size, the PROG percentages passed on, and which failures
// disconnect.
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flash/requests/fastboot.h"
#include "flash/requests/udp_transport.h"
#include "flash/thread_state.h"
#include "fuzz_support.h"
#include "mock_socket.h"

namespace {

// The datagrams of the input: separated by this line; the first byte of the
// input chooses whether their sequence numbers are set to the one the host
// waits for (so that the input reaches past the negotiation).
constexpr std::string_view kSeparator = "\n--\n";
constexpr uint32_t kDownloadSize = 0x1000;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t sequence_of(const Bytes& p) { return be16(p.data() + 2); }

// What the client's socket did, in order.
struct SocketEvent {
    bool send = false;
    bool received = false;  // a receive that returned a datagram (else it timed out)
    size_t capacity = 0;    // of a receive
    Bytes bytes;
};

class RecordingSocket : public MockSocket {
public:
    RecordingSocket(std::shared_ptr<MockSocketState> state, std::vector<SocketEvent>& log)
        : MockSocket(std::move(state)), log_(log) {}
    bool SendGathered(std::vector<SocketBuffer> pieces) override {
        SocketEvent e;
        e.send = true;
        for (const SocketBuffer& p : pieces) e.bytes.insert(e.bytes.end(), p.data, p.data + p.length);
        log_.push_back(std::move(e));
        return MockSocket::SendGathered(std::move(pieces));
    }
    int64_t ReceiveSome(void* data, size_t capacity, int timeoutMs) override {
        const int64_t n = MockSocket::ReceiveSome(data, capacity, timeoutMs);
        SocketEvent e;
        e.capacity = capacity;
        if (n >= 0) {
            e.received = true;
            const auto* b = static_cast<const uint8_t*>(data);
            e.bytes.assign(b, b + n);
        }
        log_.push_back(std::move(e));
        return n;
    }

private:
    std::vector<SocketEvent>& log_;
};

std::vector<uint32_t> g_progress;

// One call of the request layer into the transport, with the socket events
// it made and how much standard error and progress there was around it.
struct Call {
    bool read = false;
    size_t capacity = 0;  // of a read
    uint32_t length = 0;  // of a write
    int64_t result = 0;
    Bytes bytes;  // what a read handed up
    size_t firstEvent = 0, endEvent = 0;
    size_t errIn = 0, errOut = 0, progressIn = 0, progressOut = 0;
    bool closed = false;  // the transport was disconnected before the call
};

class RecordingTransport : public Transport {
public:
    RecordingTransport(Transport& inner, const std::vector<SocketEvent>& log, fuzz::Captured& err)
        : inner_(inner), log_(log), err_(err) {}
    int64_t ReadSome(uint8_t* buffer, size_t capacity) override {
        Call c = enter(true);
        c.capacity = capacity;
        c.result = inner_.ReadSome(buffer, capacity);
        if (c.result > 0) c.bytes.assign(buffer, buffer + std::min<size_t>(c.result, capacity));
        return leave(std::move(c));
    }
    int64_t WriteAll(const uint8_t* data, uint32_t length) override {
        Call c = enter(false);
        c.length = length;
        c.result = inner_.WriteAll(data, length);
        return leave(std::move(c));
    }
    int64_t WriteUnacked(const uint8_t* data, uint32_t length) override {
        Call c = enter(false);
        c.length = length;
        c.result = inner_.WriteUnacked(data, length);
        return leave(std::move(c));
    }
    int Disconnect() override {
        ++disconnects;
        return inner_.Disconnect();
    }
    size_t err_size() { return err_.text().size(); }

    std::vector<Call> calls;
    int disconnects = 0;

private:
    Call enter(bool read) {
        Call c;
        c.read = read;
        c.firstEvent = log_.size();
        c.errIn = err_size();
        c.progressIn = g_progress.size();
        c.closed = disconnects > 0;
        return c;
    }
    int64_t leave(Call c) {
        c.endEvent = log_.size();
        c.errOut = err_size();
        c.progressOut = g_progress.size();
        calls.push_back(std::move(c));
        return calls.back().result;
    }

    Transport& inner_;
    const std::vector<SocketEvent>& log_;
    fuzz::Captured& err_;
};

// One transfer as the format has it: the host's packets from `at` on, each
// answered by the first received datagram of its sequence number and of its
// id or the error id (others are strays); silence makes the host send the
// same packet again or give up; a reply flagged to continue is prompted for
// with an empty packet of its id and the next sequence number; an answer
// that is an error packet, or a datagram shorter than a header, fails it.
struct Transfer {
    bool ok = true;
    Bytes data;  // the payload of the device's answers
    size_t end = 0;
};

Transfer model_transfer(const std::vector<SocketEvent>& log, size_t at, size_t limit) {
    Transfer t;
    size_t i = at;
    Bytes expected;  // the host's next packet, when a resend or a prompt
    bool sliceMore = false, lastWasError = false;
    auto fail = [&] {
        t.ok = false;
        t.end = i;
        return t;
    };
    for (;;) {
        FUZZ_CHECK(i < limit && log[i].send);
        const Bytes& packet = log[i++].bytes;
        FUZZ_CHECK(packet.size() >= udp::kHeaderSize);
        if (!expected.empty()) {
            FUZZ_CHECK(packet == expected);
        } else {
            sliceMore = packet[1] & udp::kFlagContinuation;
            lastWasError = false;
        }
        expected.clear();
        if (packet[1] & udp::kFlagNoAck) {
            if (sliceMore) continue;
            t.end = i;
            return t;
        }
        for (;;) {
            FUZZ_CHECK(i < limit && !log[i].send);
            const SocketEvent& r = log[i++];
            if (!r.received) {
                if (i < limit && log[i].send && log[i].bytes == packet) {
                    expected = packet;
                    break;
                }
                return fail();
            }
            if (r.bytes.size() < udp::kHeaderSize) return fail();
            if (sequence_of(r.bytes) != sequence_of(packet) || (r.bytes[0] != packet[0] && r.bytes[0] != udp::kIdError))
                continue;
            lastWasError = r.bytes[0] == udp::kIdError;
            if (!lastWasError) t.data.insert(t.data.end(), r.bytes.begin() + udp::kHeaderSize, r.bytes.end());
            if (r.bytes[1] & udp::kFlagContinuation) {
                const uint16_t next = static_cast<uint16_t>(sequence_of(packet) + 1);
                expected = {r.bytes[0], 0, static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)};
                break;
            }
            if (lastWasError) return fail();
            if (sliceMore) break;
            t.end = i;
            return t;
        }
    }
}

// A "PROG" text passes on the whole number it is (decimal, or hexadecimal
// after "0x") when that is at most 100. A text that opens with a blank or a
// sign is read either way.
enum class Percent { Passed, Dropped, Either };
Percent model_percent(const std::string& text, uint32_t& value) {
    if (!text.empty() && (isspace(static_cast<unsigned char>(text[0])) || text[0] == '+' || text[0] == '-'))
        return Percent::Either;
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) return Percent::Dropped;
    uint64_t v = 0;
    for (char ch : digits) {
        const int d = isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                      : hex && isxdigit(static_cast<unsigned char>(ch)) ? tolower(ch) - 'a' + 10
                                                                          : -1;
        if (d < 0) return Percent::Dropped;
        v = std::min<uint64_t>(v * (hex ? 16 : 10) + static_cast<uint64_t>(d), 1000);
    }
    if (v > 100) return Percent::Dropped;
    value = static_cast<uint32_t>(v);
    return Percent::Passed;
}

// A "DATA" text is a hexadecimal size; one that opens with a blank, a sign or
// "0x" is read either way (within the size asked for, or refused).
bool model_data_size(const std::string& text, int64_t& size) {
    if (!text.empty() && (isspace(static_cast<unsigned char>(text[0])) || text[0] == '+' || text[0] == '-'))
        return false;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return false;
    uint64_t v = 0;
    for (char ch : text) {
        if (!isxdigit(static_cast<unsigned char>(ch))) break;
        const int d = isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : tolower(ch) - 'a' + 10;
        v = std::min<uint64_t>(v * 16 + static_cast<uint64_t>(d), uint64_t(1) << 40);
    }
    size = static_cast<int64_t>(v);
    return true;
}

// What one request (a command and its replies, or the replies alone) comes
// to, read from the transport calls it made, checked against what the
// request layer answered.
struct Outcome {
    int64_t result;
    std::string response;  // the text after OKAY ("" otherwise)
    std::string error;     // the thread's error text after a failure
};

void check_request(RecordingTransport& rec, const std::string& err, size_t first, bool command,
                   uint32_t expectedSize, const Outcome& got, int disconnectsBefore) {
    const std::vector<Call>& calls = rec.calls;
    const size_t end = calls.size(), errEnd = err.size(), progressEnd = g_progress.size();
    size_t k = first;
    bool disconnects = false;
    int64_t result = 0;
    std::string response, error, errorPrefix;
    auto done = [&](int64_t r, bool disconnect) {
        FUZZ_CHECK(k + 1 == end);
        result = r;
        disconnects = disconnect;
    };
    if (command) {
        FUZZ_CHECK(k < end && !calls[k].read);
        if (calls[k].result != calls[k].length) {
            done(-1, true);
            errorPrefix = "command write failed";
        }
        ++k;
    }
    for (; errorPrefix.empty(); ++k) {
        FUZZ_CHECK(k < end && calls[k].read && calls[k].capacity == kFastbootCommandMax);
        const Call& c = calls[k];
        // What the request layer printed and passed on after reading this reply.
        const size_t errNext = k + 1 < end ? calls[k + 1].errIn : errEnd;
        const size_t progressNext = k + 1 < end ? calls[k + 1].progressIn : progressEnd;
        const std::string printed = err.substr(c.errOut, errNext - c.errOut);
        const std::vector<uint32_t> posted(g_progress.begin() + static_cast<std::ptrdiff_t>(c.progressOut),
                                           g_progress.begin() + static_cast<std::ptrdiff_t>(progressNext));
        if (c.result < 0) {
            done(-1, true);
            errorPrefix = "status read failed";
            break;
        }
        if (c.bytes.size() < 4) {
            done(-1, true);
            error = "status malformed (" + std::to_string(c.bytes.size()) + " bytes)";
            break;
        }
        const std::string kind(c.bytes.begin(), c.bytes.begin() + 4);
        const std::string text(reinterpret_cast<const char*>(c.bytes.data()) + 4,
                               strnlen(reinterpret_cast<const char*>(c.bytes.data()) + 4, c.bytes.size() - 4));
        if (kind == "INFO") {
            FUZZ_CHECK(printed == "(flasher) " + text + "\n" && posted.empty());
            continue;
        }
        FUZZ_CHECK(printed.empty());
        if (kind == "PROG") {
            uint32_t value = 0;
            switch (model_percent(text, value)) {
                case Percent::Passed: FUZZ_CHECK(posted.size() == 1 && posted[0] == value); break;
                case Percent::Dropped: FUZZ_CHECK(posted.empty()); break;
                case Percent::Either: FUZZ_CHECK(posted.size() <= 1 && (posted.empty() || posted[0] <= 100)); break;
            }
            continue;
        }
        FUZZ_CHECK(posted.empty());
        if (kind == "OKAY") {
            done(0, false);
            response = text;
        } else if (kind == "FAIL") {
            done(-1, false);
            error = c.bytes.size() == 4 ? "remote failure" : "remote: " + text;
        } else if (kind == "DATA" && expectedSize != 0) {
            int64_t size = 0;
            if (!model_data_size(text, size)) {
                // Read either way: a size within what was asked, or refused.
                FUZZ_CHECK(k + 1 == end);
                FUZZ_CHECK(got.result <= static_cast<int64_t>(expectedSize) && got.response.empty());
                FUZZ_CHECK(got.result >= 0 || got.error.rfind("data size too large (", 0) == 0);
                return;
            }
            if (size > static_cast<int64_t>(expectedSize)) {
                done(-1, true);
                errorPrefix = "data size too large (";
            } else {
                done(size, false);
            }
        } else {
            done(-1, true);
            error = "unknown status code";
        }
        break;
    }
    FUZZ_CHECK(got.result == result);
    FUZZ_CHECK(got.response == response);
    if (result < 0) {
        if (errorPrefix.empty())
            FUZZ_CHECK(got.error == error);
        else
            FUZZ_CHECK(got.error.rfind(errorPrefix, 0) == 0);
    }
    FUZZ_CHECK((rec.disconnects > disconnectsBefore) == disconnects);
}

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
    std::vector<SocketEvent> log;

    download_thread_state() = DownloadThreadState();
    g_progress.clear();
    fastboot_set_progress_sink([](uint32_t, uint32_t percent) { g_progress.push_back(percent); });
    std::string error;
    fuzz::Captured err(2);
    std::unique_ptr<Transport> transport =
        udp::AdoptSocket(std::make_unique<RecordingSocket>(state, log), &error);
    const size_t negotiated = log.size();
    size_t negotiationSends = 0;
    for (const SocketEvent& e : log) negotiationSends += e.send;
    if (transport) {
        RecordingTransport rec(*transport, log, err);
        // Each request, then what it comes to.
        auto checked = [&](bool command, uint32_t expectedSize, const std::function<Outcome()>& request) {
            const size_t first = rec.calls.size();
            const int disconnects = rec.disconnects;
            Outcome got = request();
            check_request(rec, err.text(), first, command, expectedSize, got, disconnects);
            return got.result;
        };
        auto variable = [&](const char* name) {
            return [&rec, name] {
                std::string value = "unchanged";
                const bool ok = fastboot_read_variable(rec, name, value);
                FUZZ_CHECK(ok || value == "unchanged");
                return Outcome{ok ? 0 : -1, ok ? value : "", ok ? "" : fastboot_last_error()};
            };
        };
        checked(true, 0, variable("version"));
        const int64_t got = checked(true, kDownloadSize, [&] {
            char response[kFastbootResponseSize];
            memset(response, 'x', sizeof response);
            const int64_t r = fastboot_request_begin(rec, "download:00001000", kDownloadSize, response);
            FUZZ_CHECK(strnlen(response, kFastbootResponseSize) < kFastbootResponseSize);
            return Outcome{r, response, r < 0 ? fastboot_last_error() : ""};
        });
        FUZZ_CHECK(got <= kDownloadSize);
        if (got > 0) {
            std::vector<uint8_t> payload(static_cast<size_t>(got), 0xA5);
            const PayloadAck ack = data[0] & 2 ? PayloadAck::Unacked : PayloadAck::Acked;
            const size_t call = rec.calls.size();
            const int64_t sent = fastboot_send_payload(rec, payload.data(), static_cast<uint32_t>(got), ack);
            FUZZ_CHECK(rec.calls.size() == call + 1);
            FUZZ_CHECK(sent == (rec.calls[call].result == got ? got : -1));
            if (sent >= 0)
                checked(false, 0, [&] {
                    char response[kFastbootResponseSize];
                    const int64_t r = fastboot_read_response(rec, 0, response);
                    return Outcome{r, r == 0 ? response : "", r < 0 ? fastboot_last_error() : ""};
                });
        }
        checked(true, 0, variable("max-download-size"));
        rec.Disconnect();

        // Every transport call hands up what its datagrams say.
        for (const Call& c : rec.calls) {
            const std::string inside = err.text().substr(c.errIn, c.errOut - c.errIn);
            if (c.closed) {
                FUZZ_CHECK(c.firstEvent == c.endEvent && c.result == -1);
                continue;
            }
            const Transfer t = model_transfer(log, c.firstEvent, c.endEvent);
            FUZZ_CHECK(t.end == c.endEvent);
            int64_t expected;
            if (c.read)
                expected = !t.ok || t.data.size() > c.capacity ? -1 : static_cast<int64_t>(t.data.size());
            else
                expected = !t.ok || !t.data.empty() ? -1 : static_cast<int64_t>(c.length);
            FUZZ_CHECK(c.result == expected);
            if (c.read && expected >= 0) FUZZ_CHECK(c.bytes == t.data);
            FUZZ_CHECK(expected < 0 ? inside.rfind("UDP error: ", 0) == 0 && inside.back() == '\n' : inside.empty());
        }
    }
    err.restore();
    fastboot_set_progress_sink(nullptr);

    // The negotiation: a query answered with at least 2 bytes (the device's
    // sequence number), an initialization carrying that number and the
    // host's version and size, answered with a version other than 0 and a
    // packet size of at least 512.
    size_t packet = udp::kMinPacketSize;
    {
        const size_t limit = transport ? negotiated : log.size();
        bool ok = false;
        Transfer query = model_transfer(log, 0, limit), init;
        init.end = query.end;
        if (query.ok && query.data.size() >= 2) {
            const uint16_t seq = be16(query.data.data());
            const Bytes initPacket = {udp::kIdInitialization, 0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                      0, 1, 0x20, 0};
            FUZZ_CHECK(query.end < limit && log[query.end].bytes == initPacket);
            init = model_transfer(log, query.end, limit);
            if (init.ok && init.data.size() >= 4) {
                const uint16_t deviceSize = be16(init.data.data() + 2);
                ok = be16(init.data.data()) != 0 && deviceSize >= udp::kMinPacketSize;
                packet = std::min<size_t>(deviceSize, udp::kHostPacketSize);
            }
        }
        FUZZ_CHECK(ok == (transport != nullptr));
        FUZZ_CHECK(init.end == limit);
        for (size_t i = 0; i < log.size(); ++i)
            if (!log[i].send) FUZZ_CHECK(log[i].capacity == (i < limit ? udp::kMinPacketSize : packet));
    }

    // The host's datagrams: a 4-byte header of a known id, at most the
    // packet size, and sequence numbers that go up by one per exchange.
    int32_t last = -1;
    bool initialized = false;
    for (size_t i = 0; i < state->sent.size(); ++i) {
        const Bytes& sent = state->sent[i];
        FUZZ_CHECK(sent.size() >= udp::kHeaderSize &&
                   sent.size() <= (i < negotiationSends ? size_t(udp::kMinPacketSize) : packet));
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
    }
    return 0;
}
