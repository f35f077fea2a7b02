#include "link/download_thread.h"

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "base/log_capture.h"
#include "base/loop.h"
#include "platform/thread_name.h"
#include "link/link_list.h"
#include "link/link_local.h"
#include "link/netif.h"
#include "link/serial_link.h"
#include "link/thread_reader.h"

namespace {

// The target is made on the loop thread: a hello arriving meanwhile may
// rewrite the device address. So is the device's tag: its lines keep the
// device's path once the port has closed.
void download_thread(SerialLink* link, LinkScriptRunner run, DownloadEnded ended, std::string target,
                     LogDeviceTag tag) {
    platform_name_thread("kelvo-download");
    log_capture_tag_thread(std::move(tag));
    ethos_set_thread_link(link);
    receive_signal_bind(&link->received);
    netif_thread_sends_after_stack_calls(true);
    int result = 1;
    try {
        if (run) result = run(target.c_str(), link->kind, link->connectionId, link->hostPort);
    } catch (const std::exception& e) {
        fprintf(stderr, "download thread: %s\n", e.what());
        result = -1;
    } catch (...) {
        result = -1;
    }
    link->jobResult = result;
    netif_thread_sends_after_stack_calls(false);
    ethos_set_thread_link(nullptr);
    receive_signal_bind(nullptr);
    // Through the loop's queue, which refuses once the engine has exited: a
    // wake-up handle of its own would be signalled after it was closed.
    engine_post([link, ended] { ended(link); });
}

}  // namespace

void download_thread_start(SerialLink& link, LinkScriptRunner run, LinkRead read, DownloadEnded ended) {
    thread_reader_lend(link, read);
    SerialLink* l = &link;
    try {
        std::string target = "udp:" + link_local_text(link.deviceMac);
        link.downloadThread =
            std::thread(download_thread, l, run, ended, std::move(target), log_capture_device_tag(link.connectionId));
    } catch (const std::exception& e) {
        // No thread: the job ends at once as a failure.
        printf("cannot start the download thread: %s\n", e.what());
        link.jobResult = -1;
        engine_post([l, ended] { ended(l); });
    }
}

void download_thread_join(SerialLink& link) {
    if (link.downloadThread.joinable()) link.downloadThread.join();
    thread_reader_take_back(link);
}
