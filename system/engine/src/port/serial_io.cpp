#include "port/serial_io.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <uv.h>

#include "base/loop.h"
#include "base/never_destroyed.h"
#include "platform/fd_io.h"
#include "platform/serial_port.h"
#include "platform/unique_fd.h"

// Step names in the lines ("ReadFileEx"...) are kept texts: see
// platform_describe_error.

namespace {

constexpr size_t kReadBufferSize = 512;

struct WriteJob {
    std::vector<uint8_t> bytes;
    SerialWriteDone done = nullptr;
};

struct OpenPort {
    uint32_t id = 0;
    std::string name;
    std::string devicePath;  // the device's, for the lines of failed writes
    SerialPortFd fd;
    // Loop thread only.
    uv_poll_t* poll = nullptr;
    int polled = 0;  // the events the poll watches now
    bool reading = false;
    bool lent = false;  // a download thread reads the port meanwhile
    // The write side, also reached by download threads that write their own
    // packets straight to the port (port_write_now).
    std::mutex m;
    bool closed = false;
    bool writing = false;      // writeBuf is on its way out
    bool completing = false;   // a completion runs: it may start the next write
    std::vector<uint8_t> writeBuf;
    size_t writeOffset = 0;
    SerialWriteDone writeDone = nullptr;
    bool writeQueued = false;      // writeBuf came through the queue, not straight from a thread
    std::deque<WriteJob> pending;  // writes behind the one on its way, in order
    std::string lentReadEnd;       // how a borrower's reading ended, if it did
};
using PortPtr = std::shared_ptr<OpenPort>;

SerialDataHandler g_handler = nullptr;
// Changed on the loop thread under the lock; other threads look up under it.
std::mutex g_ports_mutex;
std::map<uint32_t, PortPtr>& g_ports = never_destroyed<std::map<uint32_t, PortPtr>>();
uint32_t g_last_id = 0;

// Writes that went out at once, completed on the loop's next turn.
std::vector<uint32_t>& g_written = never_destroyed<std::vector<uint32_t>>();
uv_idle_t g_written_idle;
bool g_written_idle_made = false;

// A port is held by this engine alone, so its opens and closes run one at a
// time, in the order asked: an open behind a close (or behind an open whose
// port is closed again at once) would find the port still held. Jobs in
// flight per port name, and the opens waiting behind them. Loop thread.
std::map<std::string, int>& g_port_jobs = never_destroyed<std::map<std::string, int>>();
std::map<std::string, std::deque<LoopTask>>& g_waiting_opens =
    never_destroyed<std::map<std::string, std::deque<LoopTask>>>();

void port_job_begin(const std::string& name) { ++g_port_jobs[name]; }

void port_job_end(const std::string& name) {
    auto it = g_port_jobs.find(name);
    if (it == g_port_jobs.end() || --it->second > 0) return;
    g_port_jobs.erase(it);
    auto waiting = g_waiting_opens.find(name);
    if (waiting == g_waiting_opens.end()) return;
    LoopTask next = std::move(waiting->second.front());
    waiting->second.pop_front();
    if (waiting->second.empty()) g_waiting_opens.erase(waiting);
    next();
}

uint32_t next_id() {
    do {
        ++g_last_id;
    } while (g_last_id == 0 || g_ports.count(g_last_id));
    return g_last_id;
}

// Loop thread (the only writer of the map).
OpenPort* find_port(uint32_t id) {
    auto it = g_ports.find(id);
    return it == g_ports.end() ? nullptr : it->second.get();
}

// Any thread: the port, held while the caller uses it.
PortPtr shared_port(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_ports_mutex);
    auto it = g_ports.find(id);
    return it == g_ports.end() ? nullptr : it->second;
}

void log_error(const std::string& text) { printf("%s\n", text.c_str()); }

// The second line of a failed write, with the device's path.
void log_send_failed(const std::string& devicePath, const std::string& error) {
    printf("send data to serial device <%s> failed with error \"%s\"\n", devicePath.c_str(), error.c_str());
}

void on_poll(uv_poll_t* handle, int status, int events);

// A restart of the poll takes the descriptor out of the kernel's set and puts
// it back: only a change of events does it.
void update_poll(OpenPort* port) {
    if (!port->poll) return;
    bool writing;
    {
        std::lock_guard<std::mutex> lock(port->m);
        writing = port->writing && port->writeOffset < port->writeBuf.size();
    }
    int events = (port->reading && !port->lent ? UV_READABLE : 0) | (writing ? UV_WRITABLE : 0);
    if (events == port->polled) return;
    port->polled = events;
    if (events == 0) {
        uv_poll_stop(port->poll);
        return;
    }
    int rc = uv_poll_start(port->poll, events, on_poll);
    if (rc != 0) port->polled = 0;
    if (rc != 0 && port->reading) {
        port->reading = false;
        log_error(platform_describe_error("Reading from COM port (ReadFileEx)", -rc));
    }
}

bool make_written_idle() {
    if (!g_written_idle_made || uv_is_closing(reinterpret_cast<uv_handle_t*>(&g_written_idle))) {
        if (uv_idle_init(engine_loop(), &g_written_idle) != 0) return false;
        g_written_idle_made = true;
        g_written.clear();
    }
    return true;
}

void on_written_idle(uv_idle_t* idle);

// Under the port's lock: the front of the pending writes goes out when none
// is on its way. Most fit the port at once: written here, they need no
// writable wake-up, and only their completion waits for the loop's next turn.
void pump(OpenPort* port) {
    if (port->writing || port->closed || port->pending.empty()) return;
    WriteJob job = std::move(port->pending.front());
    port->pending.pop_front();
    port->writing = true;
    port->writeBuf = std::move(job.bytes);
    port->writeOffset = 0;
    port->writeDone = job.done;
    port->writeQueued = true;
    if (!make_written_idle()) return;
    int64_t n = fd_write_some(port->fd.get(), port->writeBuf.data(), port->writeBuf.size());
    if (n > 0) port->writeOffset = static_cast<size_t>(n);
    // A failure is reported by the poll's write.
    if (port->writeOffset != port->writeBuf.size()) return;
    g_written.push_back(port->id);
    uv_idle_start(&g_written_idle, on_written_idle);
}

void finish_write(uint32_t id, const std::string& errorText) {
    OpenPort* port = find_port(id);
    if (!port) return;
    SerialWriteResult result;
    SerialWriteDone done;
    bool fromQueue;
    {
        std::lock_guard<std::mutex> lock(port->m);
        if (!port->writing) return;
        result.handle = id;
        result.length = port->writeBuf.size();
        result.written = port->writeOffset;
        done = port->writeDone;
        fromQueue = port->writeQueued;
        port->writing = false;
        port->writeBuf.clear();
        port->writeOffset = 0;
        port->writeDone = nullptr;
        // Until the completion has run, the port counts as busy for the
        // writes of download threads: it may queue the next bytes.
        port->completing = true;
    }
    if (!errorText.empty()) {
        log_error(errorText);
        result.error = "system_error";
        if (fromQueue) log_send_failed(port->devicePath, result.error);
    }
    if (done) engine_run_guarded("serial write completion", [&] { done(result); });
    port = find_port(id);  // a completion may have closed it
    if (!port) return;
    {
        std::lock_guard<std::mutex> lock(port->m);
        port->completing = false;
        pump(port);
    }
    update_poll(port);
}

void do_write(OpenPort* port) {
    std::string error;
    bool done;
    {
        std::lock_guard<std::mutex> lock(port->m);
        if (!port->writing) return;
        size_t left = port->writeBuf.size() - port->writeOffset;
        int64_t n = left ? fd_write_some(port->fd.get(), port->writeBuf.data() + port->writeOffset, left) : 0;
        if (n > 0) port->writeOffset += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN)
            error = platform_describe_error("Writing to COM port (WriteFileEx)", errno);
        // A write of 0 bytes leaves the same bytes for the next round.
        done = !error.empty() || port->writeOffset == port->writeBuf.size();
    }
    if (done) finish_write(port->id, error);
}

void on_written_idle(uv_idle_t* idle) {
    uv_idle_stop(idle);
    std::vector<uint32_t> done;
    done.swap(g_written);
    for (uint32_t id : done) finish_write(id, "");
}

void do_read(OpenPort* port) {
    uint8_t buf[kReadBufferSize];
    int64_t n = fd_read_some(port->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
        int err = errno;
        port->reading = false;
        update_poll(port);
        // End of file or EIO on a tty means its far end went away: the same
        // line as when the poll says so first, whichever the kernel reports.
        log_error(n == 0 || err == EIO ? platform_describe_error("Reading from COM port (ReadIOCompletion)", EBADF)
                                       : platform_describe_error("Reading from COM port (ReadFile)", err));
        return;
    }
    SerialDataHandler handler = g_handler;
    uint32_t id = port->id;
    if (handler)
        engine_run_guarded("serial data handler", [&] { handler(id, buf, static_cast<size_t>(n)); });
}

void on_poll(uv_poll_t* handle, int status, int events) {
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle->data));
    OpenPort* port = find_port(id);
    if (!port) return;
    if (status < 0) {
        if (port->reading) {
            port->reading = false;
            log_error(platform_describe_error("Reading from COM port (ReadIOCompletion)", -status));
        }
        update_poll(port);
        finish_write(id, platform_describe_error("Writing to COM port (GetOverlappedResult)", -status));
        return;
    }
    if (events & UV_WRITABLE) do_write(port);
    port = find_port(id);  // a completion may have closed it
    if (port && (events & UV_READABLE) && port->reading && !port->lent) do_read(port);
}

struct OpenJob {
    std::string name, devicePath, error;
    uint32_t baud = 0;
    SerialPortFd fd;
};

// The loop-thread end of an open: the port joins the open ones and is read,
// or is closed again when nobody wants it.
void on_opened(OpenJob& job, SerialOpenDone done) {
    SerialOpenResult result;
    result.devicePath = job.devicePath;
    if (!job.fd.valid()) {
        log_error(job.error);
        if (done) done(result);
        return;
    }
    auto port = std::make_shared<OpenPort>();
    port->id = next_id();
    port->name = job.name;
    port->devicePath = job.devicePath;
    port->fd = std::move(job.fd);
    port->poll = new uv_poll_t;
    if (uv_poll_init(engine_loop(), port->poll, port->fd.get()) != 0) {
        delete port->poll;
        port->poll = nullptr;
    } else {
        port->poll->data = reinterpret_cast<void*>(static_cast<uintptr_t>(port->id));
    }
    uint32_t id = port->id;
    {
        std::lock_guard<std::mutex> lock(g_ports_mutex);
        g_ports[id] = std::move(port);
    }
    result.handle = id;
    result.opened = true;
    if (!done || !done(result)) {
        port_queue_close(id, nullptr);
        return;
    }
    port_start_read(id);
}

}  // namespace

void port_set_data_handler(SerialDataHandler handler) { g_handler = handler; }

void port_queue_open(const std::string& portName, const std::string& devicePath, uint32_t baudRate,
                     SerialOpenDone done) {
    auto job = std::make_shared<OpenJob>();
    job->name = portName;
    job->devicePath = devicePath;
    job->baud = baudRate;
    LoopTask open = [job, done] {
        port_job_begin(job->name);
        bool queued = engine_queue_work([job] { platform_serial_open(job->name, job->baud, job->fd, job->error); },
                                        [job, done] {
                                            on_opened(*job, done);
                                            port_job_end(job->name);
                                        });
        if (!queued) port_job_end(job->name);
    };
    if (g_port_jobs.count(portName))
        g_waiting_opens[portName].push_back(std::move(open));
    else
        open();
}

void port_start_read(uint32_t handle) {
    OpenPort* port = find_port(handle);
    if (!port || port->reading) return;
    if (!port->poll) {
        log_error(platform_describe_error("Reading from COM port (ReadFileEx)", EBADF));
        return;
    }
    port->reading = true;
    update_poll(port);
}

void port_write_start(uint32_t handle, const uint8_t* data, size_t length, SerialWriteDone done) {
    OpenPort* port = find_port(handle);
    if (!port || !port->poll) {
        // Reported later, like every write result.
        std::string text = platform_describe_error("Writing to COM port (WriteFileEx)", EBADF);
        engine_post([handle, length, done, text] {
            log_error(text);
            SerialWriteResult result;
            result.handle = handle;
            result.length = length;
            result.error = "system_error";
            if (done) done(result);
        });
        return;
    }
    {
        std::lock_guard<std::mutex> lock(port->m);
        port->pending.push_back(WriteJob{std::vector<uint8_t>(data, data + length), done});
        pump(port);
    }
    update_poll(port);
}

void port_drop_waiting(uint32_t handle) {
    OpenPort* port = find_port(handle);
    if (!port) return;
    std::lock_guard<std::mutex> lock(port->m);
    port->pending.clear();
}

size_t port_waiting_bytes(uint32_t handle) {
    OpenPort* port = find_port(handle);
    if (!port) return 0;
    std::lock_guard<std::mutex> lock(port->m);
    size_t n = 0;
    for (const WriteJob& job : port->pending) n += job.bytes.size();
    return n;
}

UniqueFd port_lend_reads(uint32_t handle) {
    OpenPort* port = find_port(handle);
    if (!port || !port->reading || port->lent || !port->poll) return UniqueFd();
    UniqueFd copy = fd_duplicate(port->fd.get());
    if (!copy.valid()) return copy;
    port->lent = true;
    update_poll(port);
    return copy;
}

void port_take_back_reads(uint32_t handle, const std::string& errorText) {
    OpenPort* port = find_port(handle);
    if (!port || !port->lent) return;
    port->lent = false;
    if (!errorText.empty() && port->reading) {
        port->reading = false;
        log_error(errorText);
    }
    update_poll(port);
}

void port_lent_reads_ended(uint32_t handle, const std::string& errorText) {
    PortPtr port = shared_port(handle);
    if (!port) return;
    std::lock_guard<std::mutex> lock(port->m);
    port->lentReadEnd = errorText;
}

bool port_write_now(uint32_t handle, const uint8_t* data, size_t length) {
    PortPtr port = shared_port(handle);
    if (!port) return false;
    std::lock_guard<std::mutex> lock(port->m);
    if (port->closed || port->writing || port->completing || !port->pending.empty() || length == 0) return false;
    int64_t n = fd_write_some(port->fd.get(), data, length);
    // Nothing went: the loop's way writes it and reports what fails.
    if (n <= 0) return false;
    if (static_cast<size_t>(n) == length) return true;
    // The rest goes out as the port drains, before anything else; the loop
    // watches for room.
    port->writing = true;
    port->writeBuf.assign(data + n, data + length);
    port->writeOffset = 0;
    port->writeDone = nullptr;
    port->writeQueued = false;
    engine_post([handle] {
        if (OpenPort* p = find_port(handle)) update_poll(p);
    });
    return true;
}

bool port_input_waiting(uint32_t handle) {
    PortPtr port = shared_port(handle);
    if (!port) return false;
    // Under the port's lock the descriptor is not closed meanwhile.
    std::lock_guard<std::mutex> lock(port->m);
    return !port->closed && platform_serial_unread(port->fd) > 0;
}

void port_queue_close(uint32_t handle, SerialCloseDone done) {
    auto it = g_ports.find(handle);
    if (it == g_ports.end()) {
        engine_queue_work([] {}, [handle, done] {
            log_error(platform_describe_error("Closing connection (CloseHandle)", EBADF));
            if (done) done(SerialCloseResult{handle, false});
        });
        return;
    }
    PortPtr port = it->second;
    {
        std::lock_guard<std::mutex> lock(g_ports_mutex);
        g_ports.erase(it);
    }
    if (port->poll) {
        uv_close(reinterpret_cast<uv_handle_t*>(port->poll),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
        port->poll = nullptr;
    }
    if (port->reading) {
        port->reading = false;
        std::string ended;
        {
            std::lock_guard<std::mutex> lock(port->m);
            ended = port->lentReadEnd;
        }
        log_error(port->lent && !ended.empty()
                      ? ended
                      : platform_describe_error("Reading from COM port (ReadIOCompletion)", ECANCELED));
    }
    bool wasWriting, fromQueue;
    SerialWriteResult result{handle, 0, 0, "system_error"};
    SerialWriteDone wdone;
    {
        // No download thread writes to the port from here on; writes still
        // waiting behind the current one are dropped with no completion.
        std::lock_guard<std::mutex> lock(port->m);
        port->closed = true;
        wasWriting = port->writing;
        result.length = port->writeBuf.size();
        result.written = port->writeOffset;
        wdone = port->writeDone;
        fromQueue = port->writeQueued;
        port->writing = false;
        port->pending.clear();
    }
    if (wasWriting) {
        log_error(platform_describe_error("Writing to COM port (GetOverlappedResult)", ECANCELED));
        if (fromQueue) log_send_failed(port->devicePath, result.error);
        if (wdone) engine_run_guarded("serial write completion", [&] { wdone(result); });
    }
    auto err = std::make_shared<int>(0);
    std::string name = port->name;
    port_job_begin(name);
    bool queued = engine_queue_work([port, err] { *err = port->fd.close_checked(); },
                                    [handle, done, err, name] {
                                        if (*err != 0)
                                            log_error(platform_describe_error("Closing connection (CloseHandle)", *err));
                                        if (done) done(SerialCloseResult{handle, *err == 0});
                                        port_job_end(name);
                                    });
    if (!queued) port_job_end(name);
}

size_t port_open_count() { return g_ports.size(); }
