#include "link/ethos_link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "base/run_state.h"
#include "base/log_capture.h"
#include "base/loop.h"
#include "base/never_destroyed.h"
#include "link/capture.h"
#include "link/ethos_flow.h"
#include "link/ethos_transmit.h"
#include "link/netif.h"
#include "link/serial_link.h"
#include "platform/serial_port.h"
#include "platform/thread_name.h"
#include "port/serial_io.h"

namespace {
// The engine's closing step, run when the last link has closed.
void (*g_all_closed)() = nullptr;

LinkDeviceHooks g_device;
LinkPortWriter g_port_writer = nullptr;  // a test's, in front of the port
LinkPortWriterNow g_port_writer_now = nullptr;

// Set on a download thread for its life: the link it runs for.
thread_local SerialLink* t_link = nullptr;

// Written or failed, the bytes have left the host.
void on_port_written(const SerialWriteResult& result) { ethos_port_written(result.handle, result.length); }

// Once the engine stops, nothing more goes to a device (a download thread
// may still be ending): its bytes are dropped here, not queued at the port.
void write_port(uint32_t id, const uint8_t* data, size_t length) {
    if (g_port_writer)
        g_port_writer(id, data, length);
    else if (engine_state().running)
        serial_write_start(id, data, length, on_port_written);
}
void set_status(uint32_t id, const std::string& status) {
    if (g_device.setStatus) g_device.setStatus(id, status);
}
// The flashing client, handed down by the engine at init; a test's runner
// stands in front of it.
LinkScriptRunner g_engine_runner = nullptr;
LinkScriptRunner g_script_runner = nullptr;

const uint8_t kWakeBytes[5] = {0x55, 0x55, 0x55, 0x55, 0x7E};
constexpr size_t kOwnReadPiece = 512;  // a read of the port takes at most this, as the loop's

void send_wake(const SerialLink& link) { ethos_port_write(link, kWakeBytes, sizeof kWakeBytes); }

SerialLink* new_link(uint32_t id, bool usb, int32_t order) {
    auto* link = new SerialLink();
    link->usb = usb;
    link->connectionId = id;
    link->stage = STAGE_WAKE;
    link->hostPort = static_cast<uint16_t>((static_cast<uint32_t>(order) + 60000u) & 0xFFFFu);
    link->window.resize(kBulkWindow);
    netif_host_mac(link->hostMac);
    return link;
}

// The record goes once its timer has closed.
void on_handle_closed(uv_handle_t* handle) {
    delete static_cast<SerialLink*>(handle->data);
}

void close_handles(SerialLink* link) { uv_close(reinterpret_cast<uv_handle_t*>(&link->timer), on_handle_closed); }

void on_job_done(SerialLink* link);

void remove_closed_link(SerialLink* link) {
    uint32_t id = link->connectionId;
    ethos_link_list_remove(link);
    if (g_device.linkClosed) g_device.linkClosed(id);
    if (link->closing) {
        // The port went away once the list had run: the device rebooted while
        // the script waited for "complete", whose outcome counts for nothing.
        bool ok = link->jobResult == 0 && !link->hostStop;
        set_status(id, ok ? "SUCCEEDED" : "FAILED");
    }
    close_handles(link);
    if (ethos_link_count() == 0 && g_all_closed) g_all_closed();
}

std::string link_local_text(const uint8_t mac[6]) {
    uint8_t addr[16] = {0xFE, 0x80};
    addr[8] = static_cast<uint8_t>(mac[0] ^ 0x02);
    addr[9] = mac[1];
    addr[10] = mac[2];
    addr[11] = 0xFF;
    addr[12] = 0xFE;
    addr[13] = mac[3];
    addr[14] = mac[4];
    addr[15] = mac[5];
    char text[64] = {};
    if (!inet_ntop(AF_INET6, addr, text, sizeof text)) return std::string();
    return text;
}

// The target is made on the loop thread: a hello arriving meanwhile may
// rewrite the device address. So is the device's tag: its lines keep the
// device's path once the port has closed.
void download_thread(SerialLink* link, std::string target, LogDeviceTag tag) {
    platform_name_thread("kelvo-download");
    log_capture_tag_thread(std::move(tag));
    t_link = link;
    receive_signal_bind(&link->received);
    netif_thread_sends_after_stack_calls(true);
    int result = 1;
    try {
        LinkScriptRunner run = g_script_runner ? g_script_runner : g_engine_runner;
        if (run) result = run(target.c_str(), link->connectionId, link->hostPort);
    } catch (const std::exception& e) {
        fprintf(stderr, "download thread: %s\n", e.what());
        result = -1;
    } catch (...) {
        result = -1;
    }
    link->jobResult = result;
    netif_thread_sends_after_stack_calls(false);
    t_link = nullptr;
    receive_signal_bind(nullptr);
    // Through the loop's queue, which refuses once the engine has exited: a
    // wake-up handle of its own would be signalled after it was closed.
    engine_post([link] { on_job_done(link); });
}

bool own_reader_wait(void* context, uint64_t seen, ReceiveSignal::Clock::time_point deadline);
void on_pause_readable(uv_poll_t* handle, int status, int events);

// Under the read lock: the loop's watch of the lent port, on (the loop
// reads) or off (the download thread reads in its reply wait). One-shot:
// once it has fired the loop turns it on again after its read, and a port
// that hung up wakes the loop once while the watch is off.
void set_pause_watch(SerialLink& link, bool on) {
    link.watchOn = on;
    epoll_event ev{};
    ev.events = EPOLLONESHOT | (on ? EPOLLIN : 0u);
    ev.data.fd = link.readerFd.get();
    epoll_ctl(link.pauseWatch.get(), EPOLL_CTL_MOD, link.readerFd.get(), &ev);
}

// Link timer: a download thread that has begun no reply wait since the last
// run and is in none now is paused; the loop reads its port until its next
// wait. Its waits cost it nothing more than a lock.
void watch_for_pause(SerialLink& link) {
    if (!link.ownReader) return;
    std::lock_guard<std::mutex> lock(link.readMutex);
    bool paused = !link.threadReads && link.waitsBegun == link.waitsSeen;
    link.waitsSeen = link.waitsBegun;
    if (paused && !link.watchOn && !link.readsOver) set_pause_watch(link, true);
}

void close_pause_poll(SerialLink* link) {
    if (!link->pausePoll) return;
    uv_close(reinterpret_cast<uv_handle_t*>(link->pausePoll), [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
    link->pausePoll = nullptr;
}

// An acked link's download thread waits for every reply: it reads the port
// itself meanwhile, so a reply wakes that thread alone. While the thread
// pauses outside its waits (a turn, an extraction, a thread not scheduled)
// the loop reads the port: the device is heard while it waits. Window data
// and a running capture stay with the loop.
void lend_reads(SerialLink* link) {
    if (link->usb || capture_recording()) return;
    UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    UniqueFd watch(epoll_create1(EPOLL_CLOEXEC));
    if (!wake.valid() || !watch.valid()) return;
    auto* poll = new uv_poll_t;
    if (uv_poll_init(engine_loop(), poll, watch.get()) != 0) {
        delete poll;
        return;
    }
    poll->data = link;
    link->pausePoll = poll;
    UniqueFd fd = serial_lend_reads(link->connectionId);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;  // on until the thread's first reply wait
    ev.data.fd = fd.get();
    if (!fd.valid() || epoll_ctl(watch.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0 ||
        uv_poll_start(poll, UV_READABLE, on_pause_readable) != 0) {
        close_pause_poll(link);
        if (fd.valid()) serial_take_back_reads(link->connectionId, "");
        return;
    }
    link->readerFd = std::move(fd);
    link->readerWake = std::move(wake);
    link->pauseWatch = std::move(watch);
    link->threadReads = false;
    link->watchOn = true;
    link->waitsBegun = link->waitsSeen = 0;
    link->readsOver = false;
    link->ownReader = true;
    link->received.pump = own_reader_wait;
    link->received.pumpContext = link;
    link->received.wakeFd = link->readerWake.get();
}

// After the download thread has ended.
void take_back_reads(SerialLink* link) {
    if (!link->ownReader) return;
    link->ownReader = false;
    link->received.pump = nullptr;
    link->received.pumpContext = nullptr;
    link->received.wakeFd = -1;
    close_pause_poll(link);
    link->pauseWatch.reset();
    link->readerFd.reset();
    link->readerWake.reset();
    serial_take_back_reads(link->connectionId, "");
}

void start_download(SerialLink* link) {
    link->stage = STAGE_RUNNING;
    link->closing = false;
    link->hostStop = false;
    link->otherDevice = false;
    link->dataReplyTaken = false;  // a new session numbers its packets afresh
    link->requestHeaderTaken = false;
    link->lastRequestSeq = 0;
    ethos_flow_reset(*link);
    lend_reads(link);
    try {
        std::string target = (link->usb ? "usb:udp:" : "uart:udp:") + link_local_text(link->deviceMac);
        link->downloadThread =
            std::thread(download_thread, link, std::move(target), log_capture_device_tag(link->connectionId));
    } catch (const std::exception& e) {
        // No thread: the job ends at once as a failure.
        printf("cannot start the download thread: %s\n", e.what());
        link->jobResult = -1;
        engine_post([link] { on_job_done(link); });
    }
    set_status(link->connectionId, "RUNNING");
}

void on_job_done(SerialLink* link) {
    if (link->stage != STAGE_RUNNING) {
        fprintf(stderr, "ethos: assertion failed: serial->stage == STAGE_RUNNING\n");
        return;
    }
    if (link->downloadThread.joinable()) link->downloadThread.join();
    take_back_reads(link);
    if (link->otherDevice) {
        // The port is the other device's now: whatever the script said, this
        // download did not end on the device it began with.
        link->otherDevice = false;
        memcpy(link->deviceMac, link->otherMac, 6);
        link->deviceMacKey.store(ethos_mac_key(link->otherMac));
        if (link->jobResult == 0) link->jobResult = 1;
    }
    if (link->closing) {
        remove_closed_link(link);
        return;
    }
    bool ok = link->jobResult == 0;
    link->stage = ok ? STAGE_SUCCEEDED : STAGE_FAILED;
    set_status(link->connectionId, ok ? "SUCCEEDED" : "FAILED");
}

void on_link_timer(uv_timer_t* handle) {
    auto* link = static_cast<SerialLink*>(handle->data);
    if (!link) return;
    int32_t timeout = link->noResponseMs.load();
    switch (link->stage) {
    case STAGE_WAKE:
        send_wake(*link);
        break;
    case STAGE_HELLO:
        if (timeout == 0 || ethos_silence_ms(*link) <= timeout) {
            ethos_send_frame(*link, link->hostMac, 6, ETHOS_HELLO);
        } else {
            link->stage = STAGE_WAKE;
            send_wake(*link);
        }
        break;
    case STAGE_RUNNING:
        // A silent device's thread does not wait for its port.
        ethos_flow_set_waitless(*link, link->closing || link->otherDevice || ethos_device_silent(*link));
        watch_for_pause(*link);
        break;
    case STAGE_FAILED:
    case STAGE_SUCCEEDED:
        // A device that went quiet after its download (a reboot) is woken
        // and, once its boot ROM answers, downloaded again.
        if (ethos_device_silent(*link)) {
            link->stage = STAGE_WAKE;
            set_status(link->connectionId, "CONNECTING");
            send_wake(*link);
        }
        break;
    }
}

std::string mac_text(const uint8_t mac[6]) {
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// A hello or hello reply with `mac` during a download, from another device
// than the one downloaded to: the download ends at once (its requests are
// answered in the device's place, the one waiting now first) with a line
// that says so. The address is taken once the download has ended.
bool another_device_answered(SerialLink& link, const uint8_t* mac) {
    if (link.stage != STAGE_RUNNING || memcmp(mac, link.deviceMac, 6) == 0) return false;
    memcpy(link.otherMac, mac, 6);
    if (link.otherDevice.exchange(true)) return true;
    message_queue_push(link.connectionId, "another device answered on this port (hardware address " + mac_text(mac) +
                                              ", the download was with " + mac_text(link.deviceMac) +
                                              "): the download stops\n");
    ethos_flow_set_waitless(link, true);
    ethos_answer_last_request(link);
    return true;
}

void dispatch(SerialLink& link, uint8_t type, const uint8_t* p, size_t n) {
    switch (type) {
    case ETHOS_DATA:
        if (n == 4 && memcmp(p, "UUUU", 4) == 0) {
            if (link.stage == STAGE_WAKE) link.stage = STAGE_HELLO;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(link.snoopMutex);
            ethos_snoop_reply(link, p, n);
        }
        ethos_deliver_ethernet(p, n);
        return;
    case ETHOS_TEXT: {
        size_t len = 0;
        while (len < n && p[len] != 0) ++len;
        message_queue_push(link.connectionId, "#=> " + std::string(reinterpret_cast<const char*>(p), len));
        return;
    }
    case ETHOS_HELLO:
        if (n != 6) return;
        if (!another_device_answered(link, p)) {
            memcpy(link.deviceMac, p, 6);
            link.deviceMacKey.store(ethos_mac_key(p));
        }
        ethos_send_frame(link, link.hostMac, 6, ETHOS_HELLO_REPLY);
        return;
    case ETHOS_HELLO_REPLY:
        if (n != 6 || another_device_answered(link, p)) return;
        memcpy(link.deviceMac, p, 6);
        link.deviceMacKey.store(ethos_mac_key(p));
        // The download starts once the bytes read with this frame are
        // decoded: its thread may read the port itself from then on.
        if (link.stage == STAGE_HELLO) {
            link.stage = STAGE_RUNNING;
            link.startPending = true;
        }
        return;
    case ETHOS_PROGRESS:
        if (n >= 1 && g_device.postProgress) g_device.postProgress(link.connectionId, p[0]);
        return;
    default:
        return;
    }
}

void start_pending(SerialLink& link) {
    if (!link.startPending) return;
    link.startPending = false;
    start_download(&link);
}

// A frame the download thread read from its port: its own replies go into
// the stack from here; what concerns the link's stage or the device table
// goes to the loop thread, in order.
void dispatch_on_thread(SerialLink& link, uint8_t type, const uint8_t* p, size_t n) {
    switch (type) {
    case ETHOS_DATA:
        if (n == 4 && memcmp(p, "UUUU", 4) == 0) return;  // running: nothing to do
        {
            std::lock_guard<std::mutex> lock(link.snoopMutex);
            ethos_snoop_reply(link, p, n);
        }
        ethos_deliver_ethernet(p, n);
        return;
    case ETHOS_PROGRESS:
        if (n >= 1 && g_device.postProgress) g_device.postProgress(link.connectionId, p[0]);
        return;
    default: {
        uint32_t id = link.connectionId;
        std::vector<uint8_t> bytes(p, p + n);
        engine_post([id, type, bytes] {
            SerialLink* l = ethos_link_find(id);
            if (!l) return;
            dispatch(*l, type, bytes.data(), bytes.size());
            start_pending(*l);
        });
        return;
    }
    }
}

// The lent port's reading ends (on the download thread or on the loop): its
// line logged, and the port read no more.
std::string reads_end_text(const char* step, int err) {
    return platform_describe_error(std::string("Reading from COM port (") + step + ")", err);
}

// On the download thread, inside its reply wait.
void stop_own_reads(SerialLink& link, const char* step, int err) {
    link.readsOver = true;
    uint32_t id = link.connectionId;
    std::string text = reads_end_text(step, err);
    serial_lent_reads_ended(id, text);
    engine_post([id, text] { serial_take_back_reads(id, text); });
}

// The download thread takes the reading for its reply wait, unless it ended.
bool begin_own_reads(SerialLink& link) {
    std::lock_guard<std::mutex> lock(link.readMutex);
    if (link.readsOver) return false;
    link.threadReads = true;
    ++link.waitsBegun;
    if (link.watchOn) set_pause_watch(link, false);
    return true;
}

void end_own_reads(SerialLink& link) {
    std::lock_guard<std::mutex> lock(link.readMutex);
    link.threadReads = false;
}

// What the download thread read goes straight to its link: its own replies
// into the stack, the rest through the loop.
void decode_on_thread(SerialLink& link, const uint8_t* bytes, size_t n) {
    ethos_decode(link.decoder, bytes, n, [&link](uint8_t type, const uint8_t* p, size_t len) {
        dispatch_on_thread(link, type, p, len);
        link.lastActivityMs = ethos_now_ms();
    });
}

// The thread's reply wait with the port in its hands: until a datagram was
// raised (read here, or delivered by the loop) or the deadline.
bool own_reads(SerialLink* link, uint64_t seen, ReceiveSignal::Clock::time_point deadline) {
    for (;;) {
        if (receive_signal_count(link->received) != seen) return true;
        if (link->readsOver) return receive_signal_wait_raised(link->received, seen, deadline);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ReceiveSignal::Clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{link->readerFd.get(), POLLIN, 0}, {link->readerWake.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 3600000)));
        if (ready < 0) {
            if (errno != EINTR) stop_own_reads(*link, "ReadIOCompletion", errno);
            continue;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t raised = 0;
            if (::read(link->readerWake.get(), &raised, sizeof raised) < 0) {
                // Taken by an earlier round.
            }
        }
        if (fds[0].revents == 0) continue;
        // An error on the port ends its reading as the loop's poll does.
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            stop_own_reads(*link, "ReadIOCompletion", EBADF);
            continue;
        }
        uint8_t buf[kOwnReadPiece];
        ssize_t got = ::read(link->readerFd.get(), buf, sizeof buf);
        if (got > 0) {
            decode_on_thread(*link, buf, static_cast<size_t>(got));
        } else if (got == 0 || errno == EIO) {
            // Its far end went away, as the poll's error says it.
            stop_own_reads(*link, "ReadIOCompletion", EBADF);
        } else if (errno != EAGAIN && errno != EINTR) {
            stop_own_reads(*link, "ReadFile", errno);
        }
    }
}

bool own_reader_wait(void* context, uint64_t seen, ReceiveSignal::Clock::time_point deadline) {
    auto* link = static_cast<SerialLink*>(context);
    if (!begin_own_reads(*link)) return receive_signal_wait_raised(link->received, seen, deadline);
    bool raised = own_reads(link, seen, deadline);
    end_own_reads(*link);
    return raised;
}

// Loop thread: the lent port has bytes (or hung up) while the download
// thread is out of its reply wait; read as the loop reads every port, one
// piece at a time.
void on_pause_readable(uv_poll_t* handle, int, int) {
    auto* link = static_cast<SerialLink*>(handle->data);
    epoll_event ev{};
    // Taking the event turns the one-shot watch off.
    while (epoll_wait(link->pauseWatch.get(), &ev, 1, 0) < 0 && errno == EINTR) {
    }
    std::unique_lock<std::mutex> lock(link->readMutex);
    if (link->readsOver) {
        uv_poll_stop(handle);
        return;
    }
    if (link->threadReads || !link->watchOn) return;  // the thread's wait reads
    uint8_t buf[kOwnReadPiece];
    ssize_t got = ::read(link->readerFd.get(), buf, sizeof buf);
    int err = errno;
    if (got > 0) {
        ethos_decode(link->decoder, buf, static_cast<size_t>(got), [link](uint8_t type, const uint8_t* p, size_t n) {
            dispatch(*link, type, p, n);
            link->lastActivityMs = ethos_now_ms();
        });
    } else if (got == 0 || err == EIO || (err != EAGAIN && err != EINTR)) {
        link->readsOver = true;
        uv_poll_stop(handle);
        lock.unlock();
        uint32_t id = link->connectionId;
        std::string text = got == 0 || err == EIO ? reads_end_text("ReadIOCompletion", EBADF)
                                                  : reads_end_text("ReadFile", err);
        serial_lent_reads_ended(id, text);
        serial_take_back_reads(id, text);
        return;
    }
    set_pause_watch(*link, true);
}

}  // namespace

int64_t ethos_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int32_t ethos_silence_ms(const SerialLink& link) {
    return static_cast<int32_t>(ethos_now_ms() - link.lastActivityMs);
}

bool ethos_device_silent(const SerialLink& link) {
    int32_t timeout = link.noResponseMs.load();
    if (timeout == 0 || ethos_silence_ms(link) <= timeout) return false;
    return !serial_input_waiting(link.connectionId);
}

void ethos_port_write(const SerialLink& link, const uint8_t* data, size_t length, int64_t payload) {
    write_port(link.connectionId, data, length);
    ethos_flow_port_queued(link, length, payload);
}

void ethos_send_frame(const SerialLink& link, const uint8_t* payload, size_t length, uint8_t type) {
    std::vector<uint8_t> frame = ethos_frame_bytes(payload, length, type);
    ethos_port_write(link, frame.data(), frame.size());
}

uint64_t ethos_mac_key(const uint8_t mac[6]) {
    uint64_t key = 0;
    for (int i = 0; i < 6; ++i) key = key << 8 | mac[i];
    return key;
}

SerialLink* ethos_thread_link() { return t_link; }

bool ethos_port_write_now(const SerialLink& link, const uint8_t* data, size_t length) {
    if (g_port_writer) return g_port_writer_now && g_port_writer_now(link.connectionId, data, length);
    return serial_write_now(link.connectionId, data, length);
}

void ethos_set_port_writer(LinkPortWriter writer, LinkPortWriterNow writerNow) {
    g_port_writer = writer;
    g_port_writer_now = writerNow;
}
void ethos_link_set_device_hooks(const LinkDeviceHooks& hooks) { g_device = hooks; }
void ethos_set_script_runner(LinkScriptRunner runner) { g_script_runner = runner; }
void ethos_set_engine_script_runner(LinkScriptRunner runner) { g_engine_runner = runner; }

void ethos_link_set_all_closed_handler(void (*handler)()) { g_all_closed = handler; }

void ethos_link_create(uint32_t connectionId, bool usb, int32_t order) {
    if (ethos_link_find(connectionId)) {
        // One link per port; a second is a programming error.
        fprintf(stderr, "ethos: assertion failed: serial->connectionId != connectionId\n");
        return;
    }
    SerialLink* link = new_link(connectionId, usb, order);
    uv_timer_init(engine_loop(), &link->timer);
    link->timer.data = link;
    uv_timer_start(&link->timer, on_link_timer, 100, 1000);
    ethos_link_list_add(link);
}

void ethos_link_close(uint32_t connectionId, LinkClose why) {
    SerialLink* link = ethos_link_find(connectionId);
    if (!link) return;
    uv_timer_stop(&link->timer);
    if (link->stage == STAGE_RUNNING) {
        // The end of the download thread completes the close. A stop that
        // follows a removal still fails the download.
        link->closing = true;
        if (why == LinkClose::HostStop) link->hostStop = true;
        ethos_flow_set_waitless(*link, true);
        return;
    }
    remove_closed_link(link);
}

void ethos_receive(uint32_t connectionId, const uint8_t* data, size_t length) {
    SerialLink* link = ethos_link_find(connectionId);
    if (!link) return;
    ethos_decode(link->decoder, data, length, [link](uint8_t type, const uint8_t* p, size_t n) {
        dispatch(*link, type, p, n);
        link->lastActivityMs = ethos_now_ms();
    });
    start_pending(*link);
}

SerialLink* ethos_link_add_detached(uint32_t connectionId, bool usb, int32_t order) {
    SerialLink* link = new_link(connectionId, usb, order);
    ethos_link_list_add(link);
    return link;
}

void ethos_link_remove_detached(uint32_t connectionId) {
    SerialLink* link = ethos_link_find(connectionId);
    if (!link) return;
    ethos_link_list_remove(link);
    delete link;
}
