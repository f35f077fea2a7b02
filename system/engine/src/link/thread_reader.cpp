#include "link/thread_reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <uv.h>

#include "base/loop.h"
#include "platform/fd_io.h"
#include "platform/fd_wait.h"
#include "platform/serial_port.h"
#include "link/capture.h"
#include "link/serial_link.h"
#include "port/serial_io.h"

namespace {

constexpr size_t kReadPiece = 512;  // a read of the port takes at most this, as the loop's

// The lent port's reading ends (on the download thread or on the loop): its
// line logged, and the port read no more.
std::string reads_end_text(const char* step, int err) {
    return platform_describe_error(std::string("Reading from COM port (") + step + ")", err);
}

// On the download thread, inside its reply wait.
void stop_reads(SerialLink& link, const char* step, int err) {
    link.lent.over = true;
    uint32_t id = link.connectionId;
    std::string text = reads_end_text(step, err);
    port_lent_reads_ended(id, text);
    engine_post([id, text] { port_take_back_reads(id, text); });
}

// Under the read lock: the loop's watch of the lent port, on (the loop
// reads) or off (the download thread reads in its reply wait). One-shot:
// once it has fired the loop turns it on again after its read, and a port
// that hung up wakes the loop once while the watch is off.
void set_pause_watch(SerialLink& link, bool on) {
    link.lent.watchOn = on;
    link.lent.pauseWatch.set_on(on);
}

// The download thread takes the reading for its reply wait, unless it ended.
bool begin_thread_reads(SerialLink& link) {
    std::lock_guard<std::mutex> lock(link.lent.mutex);
    if (link.lent.over) return false;
    link.lent.threadReads = true;
    ++link.lent.waitsBegun;
    if (link.lent.watchOn) set_pause_watch(link, false);
    return true;
}

void end_thread_reads(SerialLink& link) {
    std::lock_guard<std::mutex> lock(link.lent.mutex);
    link.lent.threadReads = false;
}

// The thread's reply wait with the port in its hands: until a datagram was
// raised (read here, or delivered by the loop) or the deadline.
bool thread_reads(SerialLink* link, uint64_t seen, ReceiveSignal::Clock::time_point deadline) {
    for (;;) {
        if (receive_signal_count(link->received) != seen) return true;
        if (link->lent.over) return receive_signal_wait_raised(link->received, seen, deadline);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ReceiveSignal::Clock::now());
        if (left.count() <= 0) return false;
        const int fds[2] = {link->lent.fd.get(), link->lent.wake.get()};
        FdReady ready[2];
        if (fd_wait_input(fds, ready, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 3600000))) < 0) {
            stop_reads(*link, "ReadIOCompletion", errno);
            continue;
        }
        if (ready[1] == FdReady::Input) wake_event_take(link->lent.wake.get());
        if (ready[0] == FdReady::Nothing) continue;
        // An error on the port ends its reading as the loop's poll does.
        if (ready[0] == FdReady::Failed) {
            stop_reads(*link, "ReadIOCompletion", EBADF);
            continue;
        }
        uint8_t buf[kReadPiece];
        int64_t got = fd_read_some(link->lent.fd.get(), buf, sizeof buf);
        if (got > 0) {
            link->lent.read(*link, buf, static_cast<size_t>(got), ReadBy::DownloadThread);
        } else if (got == 0 || errno == EIO) {
            // Its far end went away, as the poll's error says it.
            stop_reads(*link, "ReadIOCompletion", EBADF);
        } else if (errno != EAGAIN) {
            stop_reads(*link, "ReadFile", errno);
        }
    }
}

// The receive signal's wait of the download thread while the port is lent.
bool reader_wait(void* context, uint64_t seen, ReceiveSignal::Clock::time_point deadline) {
    auto* link = static_cast<SerialLink*>(context);
    if (!begin_thread_reads(*link)) return receive_signal_wait_raised(link->received, seen, deadline);
    bool raised = thread_reads(link, seen, deadline);
    end_thread_reads(*link);
    return raised;
}

// Loop thread: the lent port has bytes (or hung up) while the download
// thread is out of its reply wait; read as the loop reads every port, one
// piece at a time.
void on_pause_readable(uv_poll_t* handle, int, int) {
    auto* link = static_cast<SerialLink*>(handle->data);
    link->lent.pauseWatch.take();
    std::unique_lock<std::mutex> lock(link->lent.mutex);
    if (link->lent.over) {
        uv_poll_stop(handle);
        return;
    }
    if (link->lent.threadReads || !link->lent.watchOn) return;  // the thread's wait reads
    uint8_t buf[kReadPiece];
    int64_t got = fd_read_some(link->lent.fd.get(), buf, sizeof buf);
    int err = errno;
    if (got > 0) {
        link->lent.read(*link, buf, static_cast<size_t>(got), ReadBy::Loop);
    } else if (got == 0 || err != EAGAIN) {
        link->lent.over = true;
        uv_poll_stop(handle);
        lock.unlock();
        uint32_t id = link->connectionId;
        std::string text = got == 0 || err == EIO ? reads_end_text("ReadIOCompletion", EBADF)
                                                  : reads_end_text("ReadFile", err);
        port_lent_reads_ended(id, text);
        port_take_back_reads(id, text);
        return;
    }
    set_pause_watch(*link, true);
}

void close_pause_poll(SerialLink& link) {
    if (!link.lent.pausePoll) return;
    uv_close(reinterpret_cast<uv_handle_t*>(link.lent.pausePoll),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
    link.lent.pausePoll = nullptr;
}

}  // namespace

void thread_reader_lend(SerialLink& link, LinkRead read) {
    if (!read || port_kind_sends_unacked(link.kind) || capture_recording()) return;
    UniqueFd wake = wake_event_create();
    InputWatch watch;
    if (!wake.valid() || !watch.create()) return;
    auto* poll = new uv_poll_t;
    if (uv_poll_init(engine_loop(), poll, watch.fd()) != 0) {
        delete poll;
        return;
    }
    poll->data = &link;
    link.lent.pausePoll = poll;
    UniqueFd fd = port_lend_reads(link.connectionId);
    // On until the thread's first reply wait.
    if (!fd.valid() || !watch.watch(fd.get()) || uv_poll_start(poll, UV_READABLE, on_pause_readable) != 0) {
        close_pause_poll(link);
        if (fd.valid()) port_take_back_reads(link.connectionId, "");
        return;
    }
    link.lent.fd = std::move(fd);
    link.lent.wake = std::move(wake);
    link.lent.pauseWatch = std::move(watch);
    link.lent.threadReads = false;
    link.lent.watchOn = true;
    link.lent.waitsBegun = link.lent.waitsSeen = 0;
    link.lent.over = false;
    link.lent.on = true;
    link.lent.read = read;
    link.received.pump = reader_wait;
    link.received.pumpContext = &link;
    link.received.wakeFd = link.lent.wake.get();
}

void thread_reader_take_back(SerialLink& link) {
    if (!link.lent.on) return;
    link.lent.on = false;
    link.received.pump = nullptr;
    link.received.pumpContext = nullptr;
    link.received.wakeFd = -1;
    close_pause_poll(link);
    link.lent.pauseWatch.reset();
    link.lent.fd.reset();
    link.lent.wake.reset();
    port_take_back_reads(link.connectionId, "");
}

void thread_reader_watch_for_pause(SerialLink& link) {
    if (!link.lent.on) return;
    std::lock_guard<std::mutex> lock(link.lent.mutex);
    bool paused = !link.lent.threadReads && link.lent.waitsBegun == link.lent.waitsSeen;
    link.lent.waitsSeen = link.lent.waitsBegun;
    if (paused && !link.lent.watchOn && !link.lent.over) set_pause_watch(link, true);
}
