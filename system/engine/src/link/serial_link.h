// The link record of one port in download mode, the list of links, and what
// the link floor's files share. Everything here belongs to the engine loop
// thread unless noted.
#pragma once

#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <uv.h>

#include "base/receive_signal.h"
#include "platform/fd_wait.h"
#include "platform/unique_fd.h"
#include "link/ethos_flow.h"
#include "link/ethos_frame.h"
#include "link/ethos_link.h"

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
    std::atomic<uint64_t> deviceMacKey{0};  // deviceMac as one number, for the download thread
    // Frames of the download thread waiting in the loop's frame queue: its
    // next frame may not overtake them.
    std::atomic<int32_t> queuedFrames{0};
    // Raised for every datagram to the download thread's port (its socket's wait).
    ReceiveSignal received;
    // An acked link's download thread reads the port itself while it waits
    // for a reply (set up on the loop thread before the thread starts, taken
    // down after it ended): the port's descriptor copy and the eventfd that
    // a raise from the loop (a made-up answer) signals. When the thread has
    // been out of its reply waits for a while (a pause: its turn of an
    // upload, an extraction, a thread not scheduled) the loop reads that copy
    // until the thread's next wait: `pauseWatch` watches it, the loop's
    // `pausePoll` watches the watch, and the link timer turns it on.
    bool ownReader = false;
    bool startPending = false;  // hello reply taken: the download starts once its read is decoded
    UniqueFd readerFd;
    UniqueFd readerWake;
    InputWatch pauseWatch;
    uv_poll_t* pausePoll = nullptr;
    uint64_t waitsSeen = 0;  // loop only: the thread's wait count at the last timer run
    // Who reads the lent port: the thread inside its reply wait, the loop
    // while the watch is on; the decoder goes with the reading. Under `readMutex`.
    std::mutex readMutex;
    bool threadReads = false;
    bool watchOn = false;
    uint64_t waitsBegun = 0;
    std::atomic<bool> readsOver{false};  // the lent reading ended with a failure: nobody reads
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
    uint8_t requestHeader[66] = {};
    std::atomic<bool> requestHeaderTaken{false};
    std::atomic<uint32_t> lastRequestSeq{0};
    // The reply snoop and the transmit path's probe and data-phase fields,
    // when the download thread reads the port.
    std::mutex snoopMutex;
    // Shared with the download thread; its port counts change with every
    // write, also through a const link.
    mutable LinkFlow flow;
};

// Loop thread: a link enters the list once made and leaves it once closed.
void ethos_link_list_add(SerialLink* link);
void ethos_link_list_remove(SerialLink* link);
// The links in order of creation.
const std::vector<SerialLink*>& ethos_links();
SerialLink* ethos_link_find(uint32_t connectionId);
// Any thread: a datagram to the host UDP port of a link went into the stack.
void ethos_link_raise_received(uint16_t hostPort);
// Download threads: the flow record of the link of `connectionId`, or none.
// A link outlives its download thread.
LinkFlow* ethos_link_flow(uint32_t connectionId);

// Who decoded bytes read from a link's port.
enum class ReadBy : uint8_t {
    Loop,            // the loop: the port's reads, or the pause watch of a lent port
    DownloadThread,  // the link's download thread, inside its reply wait
};
// Bytes read from the link's port, on the loop thread or on its download
// thread: decoded, and each frame dispatched by the one dispatch of the
// link. The device's replies go into the stack at once; what concerns the
// link's stage or the device table is done on the loop thread, in order.
void ethos_link_read(SerialLink& link, const uint8_t* bytes, size_t length, ReadBy by);

// The runner a download thread runs: a test's, else the engine's.
using LinkScriptRunner = int (*)(const char* target, PortKind kind, uint32_t connectionId, uint16_t localPort);

// Milliseconds on the monotonic clock.
int64_t ethos_now_ms();
// How long the device has been silent, as a signed 32-bit number.
int32_t ethos_silence_ms(const SerialLink& link);
// The device has been silent for longer than a non-zero time-out: nothing
// from it decoded for that long, and nothing of it waiting unread at the
// port (a host that was slow to read has not heard a silent device).
bool ethos_device_silent(const SerialLink& link);

// A hardware address as one number.
uint64_t ethos_mac_key(const uint8_t mac[6]);
// The download thread's own link on that thread, none on every other.
SerialLink* ethos_thread_link();

// Bytes to the link's port: frames, wake bytes and raw windows; `payload`
// bytes of the download thread's held data leave the host with them.
void ethos_port_write(const SerialLink& link, const uint8_t* data, size_t length, int64_t payload = 0);
void ethos_send_frame(const SerialLink& link, const uint8_t* payload, size_t length, uint8_t type);
// Any thread: the bytes to the link's port at once, when the port has nothing
// else to write; false (nothing written) otherwise.
bool ethos_port_write_now(const SerialLink& link, const uint8_t* data, size_t length);

// Seams for tests: where port bytes go (the port's write queue by default) and what a
// download thread runs in place of the engine's script runner.
using LinkPortWriter = void (*)(uint32_t connectionId, const uint8_t* data, size_t length);
using LinkPortWriterNow = bool (*)(uint32_t connectionId, const uint8_t* data, size_t length);
void ethos_set_port_writer(LinkPortWriter writer, LinkPortWriterNow writerNow = nullptr);
void ethos_set_script_runner(LinkScriptRunner runner);
// The flashing client a download thread runs, handed down by the engine at
// init (the link stands below it).
void ethos_set_engine_script_runner(LinkScriptRunner runner);

// Tests only: a record in the list without loop handles, and its removal.
SerialLink* ethos_link_add_detached(uint32_t connectionId, PortKind kind, int32_t order);
void ethos_link_remove_detached(uint32_t connectionId);
