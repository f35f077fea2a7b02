// The link record of one port in download mode: what the link floor's files
// know of a link. Everything here belongs to the engine loop thread unless
// noted. Each file's functions over it are declared in that file's header.
#pragma once

#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <uv.h>

#include "base/receive_signal.h"
#include "link/ethos_flow.h"
#include "link/ethos_frame.h"
#include "link/thread_reader.h"
#include "link/udp6_frame.h"
#include "port/port_kind.h"

enum LinkStage : uint8_t {
    STAGE_WAKE = 0,       // wake bytes every second until "UUUU"
    STAGE_HELLO = 1,      // hello frames until a hello reply
    STAGE_RUNNING = 2,    // the download thread runs
    STAGE_FAILED = 3,
    STAGE_SUCCEEDED = 4,
};

enum ProbeState : uint8_t {
    PROBE_NONE = 0,
    PROBE_SENT = 1,     // "getvar:version" went to the device
    PROBE_FRAMED = 2,   // "0.4": unacknowledged packets go as text frames
    PROBE_WINDOWS = 3,  // "0.5": unacknowledged data goes in raw windows
};

constexpr size_t kBulkWindow = 524288;
constexpr int32_t kDefaultNoResponseMs = 3000;

struct SerialLink {
    std::thread downloadThread;
    uv_timer_t timer{};    // data: the link while open
    LinkStage stage = STAGE_WAKE;
    uint32_t connectionId = 0;
    int32_t jobResult = 0;  // written by the download thread before it posts its end
    // Written on the loop thread; the download thread's own writes read them.
    std::atomic<bool> closing{false};
    bool hostStop = false;  // closing because the host stops the engine
    PortKind kind = PortKind::SerialLine;  // the port's, for the link's life
    std::atomic<int64_t> lastActivityMs{0};  // monotonic
    // Set by the download thread, read by the timer and the transmit path.
    std::atomic<int32_t> noResponseMs{kDefaultNoResponseMs};
    std::vector<uint8_t> window;  // the bulk window, allocated with the link
    uint32_t windowFill = 0;
    uint32_t remaining = 0;
    // The sequence number of the "DATA" reply that set `remaining`, until its
    // data phase is over: the same reply again answers a repeated request and
    // is not a new data phase.
    uint16_t dataReplySeq = 0;
    bool dataReplyTaken = false;
    ProbeState probe = PROBE_NONE;
    uint16_t expectedSeq = 0;
    uint16_t hostPort = 0;
    EthosDecoder decoder;
    uint8_t hostMac[6] = {};
    uint8_t deviceMac[6] = {};
    std::atomic<uint64_t> deviceMacKey{0};  // deviceMac as one number (ethos_mac_key), for the download thread
    // Frames of the download thread waiting in the loop's frame queue: its
    // next frame may not overtake them.
    std::atomic<int32_t> queuedFrames{0};
    // Raised for every datagram to the download thread's port (its socket's wait).
    ReceiveSignal received;
    // An acked link's download thread reads the port itself while it waits
    // for a reply (thread_reader.h), lent for the thread's life.
    LentReading lent;
    bool startPending = false;  // hello reply taken: the download starts once its read is decoded
    // Another device answered on the port during the download (a hello with
    // another address): the link answers the download thread in the
    // device's place, and takes the new address once the download has ended.
    std::atomic<bool> otherDevice{false};
    uint8_t otherMac[6] = {};
    // Set by the download thread once its script's images are written (only
    // trailing reboots and "complete" remain, whose outcome counts for
    // nothing): another device answering from then on leaves the result as
    // the script gives it. `otherAfterResult` (loop): it answered after that.
    std::atomic<bool> resultStands{false};
    bool otherAfterResult = false;
    // The download thread's last acknowledged request, answered in the
    // device's place at once when another device answers: its headers (the
    // same for a whole download, taken once, under `snoopMutex`) and its
    // sequence number (bit 16: one was sent).
    uint8_t requestHeader[udp6::kPayload] = {};
    std::atomic<bool> requestHeaderTaken{false};
    std::atomic<uint32_t> lastRequestSeq{0};
    // The reply snoop and the transmit path's probe and data-phase fields,
    // when the download thread reads the port.
    std::mutex snoopMutex;
    // Shared with the download thread; its port counts change with every
    // write, also through a const link.
    mutable LinkFlow flow;
};

// A hardware address as one number.
inline uint64_t ethos_mac_key(const uint8_t mac[6]) {
    uint64_t key = 0;
    for (int i = 0; i < 6; ++i) key = key << 8 | mac[i];
    return key;
}
