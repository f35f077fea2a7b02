// UDP sockets of the flashing client over the network stack: datagrams sent
// and received with the time-outs the socket class promises.
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/receive_signal.h"
#include "base/stack_call.h"
#include "flash/requests/socket.h"
#include "flash/requests/socket_lwip.h"

UdpSocket::UdpSocket(int handle, bool holdPeer) : Socket(handle) {
    if (holdPeer) {
        peer_.emplace();
        std::memset(&*peer_, 0, sizeof(*peer_));
        peerSize_ = sizeof(sockaddr_in6);
    }
}

bool UdpSocket::SendBytes(const void* data, size_t length) {
    const sockaddr* to = peer_ ? reinterpret_cast<const sockaddr*>(&*peer_) : nullptr;
    const socklen_t toSize = peer_ ? peerSize_ : 0;
    ssize_t sent;
    StackCall call;
    do {
        sent = lwip_sendto(handle_, data, length, 0, to, toSize);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0 && static_cast<size_t>(sent) == length;
}

bool UdpSocket::SendGathered(std::vector<SocketBuffer> pieces) {
    int64_t total = 0;
    for (const SocketBuffer& piece : pieces) total += piece.length;
    return gatherSend_(handle_, pieces.data(), pieces.size()) == total;
}

// A download thread waits on its link's signal between receives that do not
// wait; any other thread in the receive itself (the socket's receive
// time-out). Neither sets up a readiness wait inside the stack per packet.
int64_t UdpSocket::ReceiveSome(void* data, size_t capacity, int timeoutMs) {
    timedOut_ = false;
    if (handle_ == -1) {
        errno = ENOTCONN;
        return -1;
    }
    if (ReceiveSignal* signal = receive_signal_of_thread()) {
        using Clock = std::chrono::steady_clock;
        // Without a limit the wait is renewed for ever.
        auto span = timeoutMs > 0 ? std::chrono::milliseconds(timeoutMs) : std::chrono::hours(1);
        Clock::time_point deadline = Clock::now() + span;
        for (;;) {
            uint64_t seen = receive_signal_count(*signal);
            int64_t got = ReceiveNow(data, capacity, MSG_DONTWAIT);
            if (got >= 0 || (errno != EWOULDBLOCK && errno != EAGAIN)) return got;
            if (!receive_signal_wait(*signal, seen, deadline)) {
                if (timeoutMs > 0) {
                    timedOut_ = true;
                    errno = EWOULDBLOCK;
                    return -1;
                }
                deadline = Clock::now() + span;
            }
        }
    }
    int wait = timeoutMs > 0 ? timeoutMs : 0;  // 0: no limit
    if (wait != receiveTimeoutMs_) {
        timeval tv{wait / 1000, static_cast<suseconds_t>((wait % 1000) * 1000)};
        if (lwip_setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
        receiveTimeoutMs_ = wait;
    }
    int64_t got = ReceiveNow(data, capacity, 0);
    if (got < 0 && wait > 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) timedOut_ = true;
    return got;
}

int64_t UdpSocket::ReceiveNow(void* data, size_t capacity, int flags) {
    sockaddr* from = nullptr;
    socklen_t* fromSize = nullptr;
    socklen_t size = 0;
    if (peer_) {
        size = sizeof(sockaddr_in6);
        from = reinterpret_cast<sockaddr*>(&*peer_);
        fromSize = &size;
    }
    ssize_t got;
    do {
        got = lwip_recvfrom(handle_, data, capacity, flags, from, fromSize);
    } while (got < 0 && errno == EINTR);
    if (peer_ && got >= 0) peerSize_ = size;
    return got;
}
