// The 14 exported functions. They parse on the caller's thread, copy what the
// request needs and hand it to the loop thread; nothing throws out of them.
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "core/engine.h"
#include "base/events.h"
#include "base/json_text.h"
#include "base/loop.h"
#include "core/steps.h"
#include "base/text.h"
#include "kelvo.h"

namespace {

// Held across both the running check and the start or stop, so two callers cannot both find the
// loop stopped and start it twice.
std::mutex g_lifecycle_mutex;  // orders init against exit

// Parses the argument and runs `fill` on the document. Any failure (a text
// that does not parse, a member of the wrong type) is logged and gives -1.
template <typename Fill>
int with_document(const char* json, Fill fill) {
    Json::Value doc;
    std::string error;
    if (json == nullptr) {
        // A null argument is reported in the same shape as a parser message, so the log line below
        // reads the same for both.
        error = "* Line 1, Column 1\n  no argument given\n";
    } else if (!json_parse(json, doc, error)) {
        // the parser's messages are in `error`
    } else {
        try {
            // For most exports fill only posts work to the loop, so 0 means the request was
            // accepted; its outcome reaches the host later as an event.
            fill(doc);
            return 0;
        } catch (const std::exception& e) {
            // Only std::exception is caught, which covers the json library's errors for a member
            // read as the wrong type.
            error = e.what();
        }
    }
    fprintf(stderr, "Failed to parse configuration\n%s\n", error.c_str());
    return -1;
}

std::string acp_path(const Json::Value& doc) {
    // Only the release exports pass the path through text_utf8_to_acp; the download exports hand
    // their paths on as read.
    return text_utf8_to_acp(doc["path"].asString());
}

// The loop's first and last steps: the package jobs open with the engine
// and close before it goes down.
void on_loop_init() {
    // The queue is reopened first because an earlier exit left it closed, and a closed queue drops
    // every job it is given.
    package_jobs_open();
    engine_on_init();
}

void on_loop_exit() {
    // Closing before engine_on_exit clears the queued jobs, and a job still on the pool skips its
    // done step.
    package_jobs_close();
    engine_on_exit();
}

}  // namespace

extern "C" {

int kelvo_engine_init(void) {
    std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
    // A second init while the loop runs succeeds without starting a second loop.
    if (engine_loop_running()) return 0;
    // Cleared so that the flag set by an earlier exit does not carry into the new loop.
    engine_set_exit_requested(false);
    // Any nonzero result from the start becomes -1.
    return engine_loop_start(on_loop_init, on_loop_exit) == 0 ? 0 : -1;
}

int kelvo_engine_exit(void) {
    std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
    if (!engine_loop_running()) return 0;
    engine_set_exit_requested(true);
    int rc = engine_loop_stop();
    // After exit no callback is left; a later init reaches the host only once
    // kelvo_engine_register_cb is called again.
    engine_set_callback(nullptr, nullptr);
    return rc;
}

void kelvo_engine_register_cb(EngineEventCallback cb, void* user) { engine_set_callback(cb, user); }

void kelvo_engine_unregister_cb(void) { engine_set_callback(nullptr, nullptr); }

int kelvo_download_init(const char* json) {
    printf("initializing kelvo release package...\n");
    return with_document(json, [](const Json::Value& doc) {
        auto req = std::make_shared<DownloadInitRequest>();
        const Json::Value& path = doc["path"];
        // A path wins: address and size are read only when path is absent or null.
        if (!path.isNull()) {
            req->path = path.asString();
        } else {
            // A package in the host's memory: the address keeps pointer width.
            req->address = static_cast<uintptr_t>(doc["address"].asUInt64());
            // The size is narrowed to 32 bits, so only its low 32 bits reach the request.
            req->size = static_cast<uint32_t>(doc["size"].asUInt64());
        }
        // The shared request is filled by the pool job and read by its done step on the loop.
        engine_post([req] { download_init_step(req); });
    });
}

int kelvo_download_start(const char* json) {
    printf("starting kelvo download engine...\n");
    return with_document(json, [](const Json::Value& doc) {
        auto req = std::make_shared<DownloadStartRequest>();
        // A missing productionMode reads as false, so upgrade mode is the default.
        if (!doc["productionMode"].asBool()) {
            printf("download engine running in upgrade mode!\n");
            const Json::Value& disabled = doc["disabledGroups"];
            // With no explicit list, the groups of productionOnly commands are disabled; the set
            // drops duplicates and sorts them, so groups b, a, b give ["a","b"].
            if (disabled.empty()) {
                std::set<std::string> groups;
                for (const auto& cmd : doc["commands"])
                    if (cmd["productionOnly"].asBool()) groups.insert(cmd["group"].asString());
                for (const auto& g : groups) req->disabledGroups.append(g);
            } else {
                req->disabledGroups = disabled;
            }
        } else {
            printf("download engine running in production mode!\n");
        }
        // Missing members read as 0 or false.
        req->baudRate = doc["baudRate"].asInt();
        req->usbOnly = doc["usbOnly"].asBool();
        req->usbAutoEnable = doc["usbAutoEnable"].asBool();
        req->enableOnce = doc["enableOnce"].asBool();
        req->dumpEnable = doc["dumpEnable"].asBool();
        req->reboot = doc["reboot"].asBool();
        engine_post([req] { download_start_step(req); });
    });
}

int kelvo_download_stop(void) {
    printf("stopping kelvo download engine...\n");
    // Posted in order, so it drops every start still queued ahead of it.
    engine_post(download_stop_async);
    return 0;
}

int kelvo_download_enable_device(const char* json) {
    return with_document(json, [](const Json::Value& doc) {
        std::string path = doc["path"].asString();
        // The path is copied into the task because the document dies when this call returns.
        engine_post([path] { download_enable_device_async(path); });
    });
}

int kelvo_download_config_trainings(const char* json) {
    return with_document(json, [](const Json::Value& doc) {
        std::vector<Training> add;
        // Every element is read before any is appended, so a member of the wrong type throws and
        // the call adds no training; these appends run on the caller's thread, not the loop.
        for (const auto& el : doc) add.push_back(Training{el["locationInfo"].asString(), el["order"].asInt()});
        for (const auto& t : add) trainings_append(t);
    });
}

int kelvo_download_get_trainings(void) {
    engine_post(download_get_trainings_async);
    return 0;
}

int kelvo_prodmode_start(void) {
    printf("starting kelvo production mode engine...\n");
    engine_post(prodmode_start_async);
    return 0;
}

int kelvo_prodmode_stop(void) {
    printf("stopping kelvo production mode engine...\n");
    engine_post(prodmode_stop_async);
    return 0;
}

int kelvo_release_generate(const char* json) {
    return with_document(json, [](const Json::Value& doc) {
        auto req = std::make_shared<ReleaseGenerateRequest>();
        req->path = acp_path(doc);
        req->product = doc["product"].asString();
        req->variant = doc["variant"].asString();
        req->output = doc["output"].asString();
        req->eraseAll = doc["eraseAll"].asBool();
        req->eraseAllOnly = doc["eraseAllOnly"].asBool();
        // custom is kept as whatever JSON value it holds.
        req->custom = doc["custom"];
        engine_post([req] { release_generate_step(req); });
    });
}

int kelvo_release_list_products(const char* json) {
    return with_document(json, [](const Json::Value& doc) {
        auto req = std::make_shared<ReleaseListProductsRequest>();
        req->path = acp_path(doc);
        engine_post([req] { release_list_products_step(req); });
    });
}

}  // extern "C"
