#include "core/steps.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

#include "core/engine.h"
#include "base/events.h"
#include "base/log_capture.h"
#include "base/loop.h"
#include "base/never_destroyed.h"
#include "device/device_table.h"
#include "flash/package/package.h"
#include "link/capture.h"
#include "release/release_jobs.h"

namespace {
// Release generation and product listing share process-wide tables and the
// tools' globals: one job at a time.
std::mutex g_release_jobs_mutex;
// Download init and start both work on the one package state: their pool
// jobs run one after the other, in the order they were posted (a start sent
// right behind an init must see that init's package). Loop thread only.
struct PackageJob {
    LoopTask work;
    LoopTask done;
    bool start = false;  // a download start: a later stop drops it
};
using PackageJobs = std::deque<PackageJob>;
PackageJobs& g_package_jobs = never_destroyed<PackageJobs>();
bool g_package_job_running = false;
bool g_package_jobs_closed = false;
// Stops seen so far. A start whose job finishes after a stop that was posted
// behind it does not start the engine: the host's last word was stop.
uint64_t g_stops = 0;

void package_job_next() {
    if (g_package_jobs_closed) g_package_jobs.clear();
    if (g_package_jobs.empty()) {
        g_package_job_running = false;
        return;
    }
    g_package_job_running = true;
    PackageJob job = std::move(g_package_jobs.front());
    g_package_jobs.pop_front();
    LoopTask done = std::move(job.done);
    bool queued = engine_queue_work(std::move(job.work), [done] {
        if (!g_package_jobs_closed) done();
        package_job_next();
    });
    if (!queued) {
        // Nothing runs any more; a later engine starts with an empty queue.
        g_package_jobs.clear();
        g_package_job_running = false;
    }
}

// The event that ends a job, behind every line the job printed (on the pool
// thread or here).
void emit_job_event(const Json::Value& event) {
    message_queue_flush();
    engine_emit(event);
}

void queue_package_job(LoopTask work, LoopTask done, bool start = false) {
    g_package_jobs.push_back(PackageJob{std::move(work), std::move(done), start});
    if (!g_package_job_running) package_job_next();
}

// A stop applies to every start posted before it: those still queued are
// dropped, the one running finds the count moved on.
void stop_engine() {
    ++g_stops;
    size_t before = g_package_jobs.size();
    g_package_jobs.erase(std::remove_if(g_package_jobs.begin(), g_package_jobs.end(),
                                        [](const PackageJob& j) { return j.start; }),
                         g_package_jobs.end());
    for (size_t n = before - g_package_jobs.size(); n > 0; --n)
        printf("kelvo download engine not started: stopped before it started.\n");
    engine_stop();
    // Whatever ran, the package's copy goes with the stop once no device
    // reads it (a download's closing step lets go of it itself, later when
    // links still end). A package job on the pool now lets go of it at its
    // end, as it sees the stop.
    if (engine_state().mode == ENGINE_IDLE && !g_package_job_running) package_release_images();
}
}  // namespace

void package_jobs_close() {
    g_package_jobs_closed = true;
    g_package_jobs.clear();
}

void package_jobs_open() { g_package_jobs_closed = false; }

void download_init_step(std::shared_ptr<DownloadInitRequest> request) {
    uint64_t stops = g_stops;
    queue_package_job(
        [request] {
            // Devices may be reading the package: it stays as it is, and the
            // host is told why, apart from a package that cannot be read.
            request->engineRunning = package_in_use();
            if (request->engineRunning ||
                !package_open(request->path, request->address, request->size, request->result))
                request->result = Json::Value();
        },
        [request, stops] {
            // A stop sent behind the init has come (and, once the engine is
            // idle, gone): the copy the init took is not kept for a start
            // that has not come.
            if (stops != g_stops && engine_state().mode == ENGINE_IDLE) package_release_images();
            Json::Value event = request->result.isObject() ? request->result : Json::Value();
            event["event"] = 1;
            if (request->engineRunning) {
                printf("download engine is running, release package not opened\n");
                event["error"] = "download engine is running";
            }
            printf("initialized kelvo release package successfully.\n");
            emit_job_event(event);
        });
}

void download_start_step(std::shared_ptr<DownloadStartRequest> request) {
    uint64_t stops = g_stops;
    queue_package_job(
        [request] {
            request->error.clear();
            if (!commands_apply_groups(request->disabledGroups, request->reboot))
                request->error = "boot engine startup failed";
        },
        [request, stops] {
            if (!request->error.empty()) {
                printf("kelvo download engine started failed: %s\n", request->error.c_str());
                return;
            }
            if (stops != g_stops) {
                // The stop has closed already; the command list it never
                // saw is let go here.
                package_release_images();
                printf("kelvo download engine not started: stopped before it started.\n");
                return;
            }
            printf("kelvo download engine started successfully.\n");
            Json::Value event;
            event["event"] = 2;
            emit_job_event(event);
            capture_start(request->dumpEnable);
            StartParams p;
            p.baudRate = static_cast<uint32_t>(request->baudRate);
            p.usbOnly = request->usbOnly;
            p.usbAutoEnable = request->usbAutoEnable;
            p.enableOnce = request->enableOnce;
            p.mode = ENGINE_DOWNLOAD;
            engine_start(p);
        },
        true);
}

void download_enable_device_async(const std::string& path) { device_enable_if_running(path); }

void download_stop_async() { stop_engine(); }

void download_get_trainings_async() { device_report_trainings(); }

void prodmode_start_async() {
    StartParams p;
    p.baudRate = 115200;
    p.usbOnly = true;
    p.usbAutoEnable = true;
    p.enableOnce = false;
    p.mode = ENGINE_PRODUCTION;
    engine_start(p);
    printf("kelvo production mode engine started successfully.\n");
    Json::Value event;
    event["event"] = 9;
    emit_job_event(event);
}

void prodmode_stop_async() { stop_engine(); }

void release_generate_step(std::shared_ptr<ReleaseGenerateRequest> request) {
    engine_queue_work(
        [request] {
            std::lock_guard<std::mutex> lock(g_release_jobs_mutex);
            // A job that throws has failed; it must never read as success.
            try {
                release_generate_work(*request);
            } catch (const std::exception& e) {
                fprintf(stderr, "error: %s\n", e.what());
                request->error = "generate release package failed";
            }
        },
        [request] {
            Json::Value event;
            event["event"] = 8;
            if (!request->error.empty()) event["error"] = request->error;
            emit_job_event(event);
        });
}

void release_list_products_step(std::shared_ptr<ReleaseListProductsRequest> request) {
    engine_queue_work(
        [request] {
            std::lock_guard<std::mutex> lock(g_release_jobs_mutex);
            release_list_products_work(*request);
        },
        [request] {
            Json::Value event;
            event["event"] = 7;
            event["products"] = request->products;
            emit_job_event(event);
        });
}
