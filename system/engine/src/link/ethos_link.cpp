// The link's state machine: wake bytes until the boot ROM answers, hello
// frames until a hello reply, the download while its thread runs, then
// succeeded or failed until the device goes quiet (a reboot) and is woken
// again. The one entry for the bytes read from a device's port and the one
// dispatch of its frames, whoever read them; the link's creation and close.
// Loop thread unless noted.
#include "link/ethos_link.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "base/loop.h"
#include "link/download_thread.h"
#include "link/ethos_flow.h"
#include "link/ethos_transmit.h"
#include "link/link_list.h"
#include "link/link_port.h"
#include "link/netif.h"
#include "link/serial_link.h"
#include "link/thread_reader.h"

namespace {
// The engine's closing step, run when the last link has closed.
void (*g_all_closed)() = nullptr;

LinkDeviceHooks g_device;
// The flashing client, handed down by the engine at init; a test's runner
// stands in front of it.
LinkScriptRunner g_engine_runner = nullptr;
LinkScriptRunner g_script_runner = nullptr;

void set_status(uint32_t id, const std::string& status) {
    if (g_device.setStatus) g_device.setStatus(id, status);
}

const uint8_t kWakeBytes[5] = {0x55, 0x55, 0x55, 0x55, 0x7E};

void send_wake(const SerialLink& link) { ethos_port_write(link, kWakeBytes, sizeof kWakeBytes); }

SerialLink* new_link(uint32_t id, PortKind kind, int32_t order) {
    auto* link = new SerialLink();
    link->kind = kind;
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

// The download thread has ended (posted by it, or by its start when no
// thread could be made).
void download_ended(SerialLink* link) {
    if (link->stage != STAGE_RUNNING) {
        fprintf(stderr, "ethos: assertion failed: serial->stage == STAGE_RUNNING\n");
        return;
    }
    download_thread_join(*link);
    if (link->otherDevice) {
        // The port is the other device's now: unless every image was written
        // before it answered, this download did not end on the device it
        // began with, whatever the script said.
        link->otherDevice = false;
        memcpy(link->deviceMac, link->otherMac, 6);
        link->deviceMacKey.store(ethos_mac_key(link->otherMac));
        if (link->jobResult == 0 && !link->otherAfterResult) link->jobResult = 1;
    }
    if (link->closing) {
        remove_closed_link(link);
        return;
    }
    bool ok = link->jobResult == 0;
    link->stage = ok ? STAGE_SUCCEEDED : STAGE_FAILED;
    set_status(link->connectionId, ok ? "SUCCEEDED" : "FAILED");
}

void link_read(SerialLink& link, const uint8_t* bytes, size_t length, ReadBy by);

// The hello reply was taken: a new session, its thread and its status.
void begin_download(SerialLink& link) {
    link.stage = STAGE_RUNNING;
    link.closing = false;
    link.hostStop = false;
    link.otherDevice = false;
    link.resultStands = false;
    link.otherAfterResult = false;
    link.dataReplyTaken = false;  // a new session numbers its packets afresh
    link.requestHeaderTaken = false;
    link.lastRequestSeq = 0;
    ethos_flow_reset(link);
    download_thread_start(link, g_script_runner ? g_script_runner : g_engine_runner, link_read, download_ended);
    set_status(link.connectionId, "RUNNING");
}

// The download starts once the bytes read with the hello reply are decoded:
// its thread may read the port itself from then on.
void start_pending(SerialLink& link) {
    if (!link.startPending) return;
    link.startPending = false;
    begin_download(link);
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
        thread_reader_watch_for_pause(*link);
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
    link.otherAfterResult = link.resultStands.load();
    message_queue_push(link.connectionId, "another device answered on this port (hardware address " + mac_text(mac) +
                                              ", the download was with " + mac_text(link.deviceMac) +
                                              (link.otherAfterResult ? "): the download stops, its images written\n"
                                                                     : "): the download stops\n"));
    ethos_flow_set_waitless(link, true);
    std::vector<uint8_t> answer = ethos_last_request_answer(link);
    if (!answer.empty()) netif_deliver_frame(answer.data(), answer.size());
    return true;
}

// Device text and the hello exchange: what moves the link's stage, on the
// loop thread.
void take_link_message(SerialLink& link, uint8_t type, const uint8_t* p, size_t n) {
    switch (type) {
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
        if (link.stage == STAGE_HELLO) {
            link.stage = STAGE_RUNNING;
            link.startPending = true;
        }
        return;
    default:
        return;
    }
}

// One frame from the device. Its data (the device's replies) goes into the
// stack and its progress to the device table from the thread that read it;
// the rest is the loop's: a download thread hands it over in order.
void dispatch(SerialLink& link, uint8_t type, const uint8_t* p, size_t n, ReadBy by) {
    switch (type) {
    case ETHOS_DATA:
        if (n == 4 && memcmp(p, "UUUU", 4) == 0) {
            // The wake answer. A download thread reads only while the link
            // runs, when it means nothing.
            if (by == ReadBy::Loop && link.stage == STAGE_WAKE) link.stage = STAGE_HELLO;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(link.snoopMutex);
            ethos_snoop_reply(link, p, n);
        }
        netif_deliver_frame(p, n);
        return;
    case ETHOS_PROGRESS:
        if (n >= 1) ethos_link_post_progress(link.connectionId, p[0]);
        return;
    case ETHOS_TEXT:
    case ETHOS_HELLO:
    case ETHOS_HELLO_REPLY:
        if (by == ReadBy::Loop) {
            take_link_message(link, type, p, n);
            return;
        }
        {
            uint32_t id = link.connectionId;
            std::vector<uint8_t> bytes(p, p + n);
            engine_post([id, type, bytes] {
                SerialLink* l = ethos_link_find(id);
                if (!l) return;
                take_link_message(*l, type, bytes.data(), bytes.size());
                start_pending(*l);
            });
        }
        return;
    default:
        return;
    }
}

// The link's one entry for bytes read from its port, whoever read them: the
// port's reads on the loop (ethos_receive), and both sides of the lent
// reading, which is handed this entry. What a download thread decodes that
// is the loop's, the dispatch hands over.
void link_read(SerialLink& link, const uint8_t* bytes, size_t length, ReadBy by) {
    ethos_decode(link.decoder, bytes, length, [&link, by](uint8_t type, const uint8_t* p, size_t n) {
        dispatch(link, type, p, n, by);
        link.lastActivityMs = ethos_now_ms();
    });
    if (by == ReadBy::Loop) start_pending(link);
}

}  // namespace

void ethos_link_set_device_hooks(const LinkDeviceHooks& hooks) { g_device = hooks; }
void ethos_set_script_runner(LinkScriptRunner runner) { g_script_runner = runner; }
void ethos_set_engine_script_runner(LinkScriptRunner runner) { g_engine_runner = runner; }

void ethos_link_set_all_closed_handler(void (*handler)()) { g_all_closed = handler; }

void ethos_link_create(uint32_t connectionId, PortKind kind, int32_t order) {
    if (ethos_link_find(connectionId)) {
        // One link per port; a second is a programming error.
        fprintf(stderr, "ethos: assertion failed: serial->connectionId != connectionId\n");
        return;
    }
    SerialLink* link = new_link(connectionId, kind, order);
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
    if (SerialLink* link = ethos_link_find(connectionId)) link_read(*link, data, length, ReadBy::Loop);
}

void ethos_link_post_progress(uint32_t connectionId, uint32_t percentage) {
    if (g_device.postProgress) g_device.postProgress(connectionId, percentage);
}

void ethos_link_set_timeout(uint32_t connectionId, int32_t milliseconds) {
    ethos_link_visit(connectionId, [milliseconds](SerialLink& link) { link.noResponseMs.store(milliseconds); });
}

void ethos_link_result_stands(uint32_t connectionId) {
    ethos_link_visit(connectionId, [](SerialLink& link) { link.resultStands.store(true); });
}

SerialLink* ethos_link_add_detached(uint32_t connectionId, PortKind kind, int32_t order) {
    SerialLink* link = new_link(connectionId, kind, order);
    ethos_link_list_add(link);
    return link;
}

void ethos_link_remove_detached(uint32_t connectionId) {
    SerialLink* link = ethos_link_find(connectionId);
    if (!link) return;
    ethos_link_list_remove(link);
    delete link;
}
