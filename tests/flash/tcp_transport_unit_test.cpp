// The TCP transport against a scripted stream behind a mock socket.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "flash/requests/tcp_transport.h"
#include "mock_socket.h"

namespace {

// The string's characters as raw bytes, with no terminator.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An 8-byte big-endian length followed by the body. For "OKAY" this gives 00 00 00 00 00 00 00 04
// followed by the four letters.
Bytes Message(const std::string& body) {
    Bytes m(8 + body.size());
    // i = 0 puts the lowest length byte at m[7], and i = 3 puts the highest at m[4]. Bytes 0–3
    // stay zero from the vector's initialisation.
    for (int i = 0; i < 4; ++i) m[7 - i] = static_cast<uint8_t>(body.size() >> (8 * i));
    std::copy(body.begin(), body.end(), m.begin() + 8);
    return m;
}

class TcpTransportTest : public ::testing::Test {
protected:
    // Makes the mock socket behave as a stream rather than as separate datagrams.
    TcpTransportTest() { state->stream = true; }

    // The answer must be queued before adoption, because AdoptSocket performs the handshake right
    // away and writes any failure into `error`.
    std::unique_ptr<Transport> Open(const std::string& answer) {
        state->Queue(Text(answer));
        return tcp::AdoptSocket(std::make_unique<MockSocket>(state), &error);
    }

    // Shared with the MockSocket the transport owns, so the test can queue replies and inspect
    // what was sent after handing over the socket.
    std::shared_ptr<MockSocketState> state = std::make_shared<MockSocketState>();
    std::string error;
};

TEST_F(TcpTransportTest, Handshake) {
    struct Case {
        std::string answer;
        const char* error;  // empty: accepted
    };
    // The answer is "FB" and a two-character version. Both 01 and 02 are accepted, and the version
    // is quoted back as it arrived, even when it is not a number.
    const Case cases[] = {
        {"FB01", ""},
        {"FB02", ""},
        {"FB00", "Unknown TCP protocol version 00 (host version 01)"},
        {"FBx1", "Unknown TCP protocol version x1 (host version 01)"},
        {"XX01", "Unrecognized initialization message. Target may not support TCP fastboot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Fresh state for each case, so packets sent by one case do not show up in the next.
        state = std::make_shared<MockSocketState>();
        state->stream = true;
        // Presetting `error` proves that a successful handshake clears it, since accepted cases
        // expect it to be empty.
        error = "stale";
        auto transport = Open(c.answer);
        EXPECT_EQ(transport != nullptr, *c.error == '\0');
        EXPECT_EQ(error, c.error);
        // The host sends exactly one "FB01" whether or not the answer is accepted.
        ASSERT_EQ(state->sent.size(), 1u);
        EXPECT_EQ(state->sent[0], Text("FB01"));
    }
}

// The cause in brackets is what happened, never an error number left over.
TEST_F(TcpTransportTest, SilentOrShortHandshakeFails) {
    // With two bytes received and the peer still open, the handshake times out, so the cause is
    // the text of ETIMEDOUT.
    const std::string timedOut = strerror(ETIMEDOUT);
    struct Case {
        std::string answer;
        bool peerClosed;
        std::string cause;
    };
    // An empty answer reads as the end of the stream.
    for (const Case& c : {Case{"", false, "connection closed"}, Case{"FB", false, timedOut},
                          Case{"FB", true, "connection closed"}}) {
        SCOPED_TRACE(c.answer + (c.peerClosed ? " closed" : ""));
        state = std::make_shared<MockSocketState>();
        state->stream = true;
        state->peerClosed = c.peerClosed;
        // Leaves an errno value that none of the expected causes match.
        errno = EAGAIN;
        EXPECT_EQ(Open(c.answer), nullptr);
        EXPECT_EQ(error, "No initialization message received (" + c.cause + "). Target may not support TCP fastboot");
        // Each wait during the handshake is limited to 2000 ms.
        for (int wait : state->waits) EXPECT_EQ(wait, 2000);
    }
}

TEST_F(TcpTransportTest, LongMessageIsReadOverSeveralCalls) {
    auto transport = Open("FB01");
    ASSERT_NE(transport, nullptr) << error;
    std::string body;
    for (int i = 0; i < 64; ++i) body += static_cast<char>('A' + i % 26);
    // Two messages are queued back to back. The reads below show that ReadSome stops at a message
    // boundary: the fifth read returns 4, not 16.
    state->Queue(Message(body));
    state->Queue(Message("OKAY"));

    std::string got;
    uint8_t buffer[16];
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(transport->ReadSome(buffer, sizeof(buffer)), 16);
        got.append(reinterpret_cast<char*>(buffer), 16);
    }
    EXPECT_EQ(got, body);
    ASSERT_EQ(transport->ReadSome(buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "OKAY");
    // Index 0 is the handshake's wait, and every later read waits without a limit.
    for (size_t i = 1; i < state->waits.size(); ++i) EXPECT_EQ(state->waits[i], 0);  // no time limit
}

TEST_F(TcpTransportTest, WriteSendsTheLengthPrefixAndTheData) {
    auto transport = Open("FB01");
    ASSERT_NE(transport, nullptr);
    const uint8_t data[] = {1, 2, 3, 4};
    // The return value counts only the data bytes, 4, not the 12 bytes sent including the prefix.
    ASSERT_EQ(transport->WriteAll(data, 4), 4);
    // A stream has no unacknowledged mode: the same message.
    ASSERT_EQ(transport->WriteUnacked(data, 4), 4);
    const Bytes expected{0, 0, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4};
    // sent[0] is the handshake, so the two messages are at indices 1 and 2.
    ASSERT_EQ(state->sent.size(), 3u);
    EXPECT_EQ(state->sent[1], expected);
    EXPECT_EQ(state->sent[2], expected);
}

// A peer that closes mid-message, or a failed write, ends the transport for good.
TEST_F(TcpTransportTest, FailuresDisconnect) {
    auto transport = Open("FB01");
    ASSERT_NE(transport, nullptr);
    Bytes partial = Message("OKAY");
    // 8 length bytes plus the first 2 letters of "OKAY", so the first read returns 2.
    partial.resize(10);
    state->Queue(partial);
    state->peerClosed = true;
    uint8_t buffer[16];
    EXPECT_EQ(transport->ReadSome(buffer, sizeof(buffer)), 2);  // what arrived before the end
    errno = EAGAIN;
    // The next read meets the end of the stream mid-message and disconnects the transport itself.
    EXPECT_EQ(transport->ReadSome(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, 0);  // a closed stream is no system error
    EXPECT_EQ(state->disconnects, 1);
    // Once disconnected, writes fail and a further Disconnect returns 0 without closing the socket
    // again, so the count stays 1.
    EXPECT_EQ(transport->WriteAll(buffer, 1), -1);
    EXPECT_EQ(transport->Disconnect(), 0);
    EXPECT_EQ(state->disconnects, 1);

    auto second = std::make_shared<MockSocketState>();
    second->stream = true;
    second->Queue(Text("FB01"));
    auto other = tcp::AdoptSocket(std::make_unique<MockSocket>(second), &error);
    ASSERT_NE(other, nullptr);
    // The mock's sends now fail, and ENETUNREACH from the socket is the errno the write must leave
    // behind.
    second->failSends = true;
    EXPECT_EQ(other->WriteAll(buffer, 1), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    EXPECT_EQ(second->disconnects, 1);
}

}  // namespace
