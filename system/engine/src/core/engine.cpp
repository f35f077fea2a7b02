/*
 * Connects the engine's modules on the loop thread and runs a start and a stop. Init installs the
 * hooks that the link, port monitor, package release and log capture call back into, then opens
 * the message queue and the network thread; exit undoes the last three in reverse order. A stop
 * takes every device offline and, while download links are still open, leaves the final teardown
 * to engine_on_all_devices_closed, which the link layer calls once they have all closed.
 */
#include "core/engine.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <json/json.h>

#include "base/events.h"
#include "base/log_capture.h"
#include "base/loop.h"
#include "base/never_destroyed.h"
#include "device/device_table.h"
#include "flash/package/image_cache.h"
#include "flash/package/package.h"
#include "flash/script/device_script.h"
#include "flash/script/upload_places.h"
#include "flash/thread_state.h"
#include "link/capture.h"
#include "link/ethos_link.h"
#include "link/link_list.h"
#include "link/netif.h"
#include "port/port_enum.h"
#include "port/port_monitor.h"
#include "port/serial_io.h"

namespace {
// engine_stop walks the device table: a link that leaves the list meanwhile
// leaves the closing step to the end of the walk.
bool g_stop_walking = false;
}  // namespace

void engine_on_init() {
    LinkDeviceHooks device;
    device.linkClosed = device_on_link_closed;
    device.setStatus = device_set_status;
    device.postProgress = device_post_progress;
    ethos_link_set_device_hooks(device);
    PortMonitorHooks monitor;
    monitor.arrival = device_on_arrival;
    monitor.removal = device_on_removal;
    port_monitor_set_hooks(monitor);
    ethos_link_set_all_closed_handler(engine_on_all_devices_closed);
    ethos_set_engine_script_runner(device_run_script);
    // What a run keeps until the engine stops goes with the package's images.
    package_on_release(image_cache_release);
    package_on_release(upload_places_release);
    LogSources sources;
    sources.threadConnection = download_thread_connection;
    sources.pathOf = device_path_by_connection;
    sources.locationOf = device_location_by_connection;
    log_capture_set_sources(sources);
    // Log sources are set first, so lines queued once capture is on already know their device.
    message_hook_init(engine_loop());
    netif_queue_open(engine_loop());
    netif_thread_start();
}

void engine_on_exit() {
    // The reverse of the init order.
    netif_thread_join();
    netif_queue_close();
    message_hook_shutdown();
}

void engine_start(const StartParams& p) {
    netif_stack_wait();
    port_set_usb_only(p.usbOnly);
    engine_state().baudRate = p.baudRate;
    engine_state().usbAutoEnable = p.usbAutoEnable;
    engine_state().enableOnce = p.enableOnce;
    engine_state().mode = p.mode;
    std::vector<Training> trainings = trainings_snapshot();
    // Order numbers continue from the last training kept, or from 0 when there is none.
    engine_state().orderCounter = trainings.empty() ? 0 : trainings.back().order;
    engine_state().running = true;
    printf("getting serial devices list...\n");
    // The port list arrives later, through device_on_port_list.
    port_queue_enumerate(device_on_port_list);
    // Bytes from a port go straight to what reads them in this mode.
    SerialDataHandler reader = nullptr;
    if (p.mode == ENGINE_DOWNLOAD)
        reader = ethos_receive;
    else if (p.mode == ENGINE_PRODUCTION)
        reader = device_on_production_answer;
    port_set_data_handler(reader);
}

void engine_stop() {
    engine_state().running = false;
    // A stopped engine reads nothing more from its ports.
    port_set_data_handler(nullptr);
    bool any_enabled = false;
    // While this is set, the all-closed handler called during the walk returns at once; it is then
    // called here, or later by the link layer.
    g_stop_walking = true;
    device_table_take_all_offline(&any_enabled);
    g_stop_walking = false;
    // In download mode, with enabled devices and open links, this returns; the closing of the last
    // link calls the handler.
    if (engine_state().mode == ENGINE_DOWNLOAD && any_enabled && ethos_link_count() > 0) return;
    engine_on_all_devices_closed();
}

void engine_on_all_devices_closed() {
    if (g_stop_walking) return;
    printf("received all devices closed message.\n");
    // A run started again since the stop keeps its devices.
    if (engine_state().running) return;
    port_monitor_enable(false);
    if (engine_state().mode == ENGINE_DOWNLOAD) {
        package_release_images();
        capture_stop();
    }
    device_table_clear();
    trainings_clear();
    Json::Value event;
    if (engine_state().mode == ENGINE_DOWNLOAD) {
        printf("kelvo download engine stopped successfully.\n");
        event["event"] = 3;
    } else if (engine_state().mode == ENGINE_PRODUCTION) {
        printf("kelvo production mode engine stopped successfully.\n");
        event["event"] = 10;
    }
    // Behind every line of the stop: a host may end on this event.
    message_queue_flush();
    engine_emit(event);
    // The mode is reset only after the event, so the checks above see the mode that ran.
    engine_state().mode = ENGINE_IDLE;
}
