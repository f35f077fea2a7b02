#include "engine_run.h"

#include <cctype>
#include <cstring>

namespace frontend {

int engine_event_number(const char* json) {
    if (!json) return -1;
    // A quote inside a JSON string is escaped, so an unescaped "event" is a
    // member name; the engine's events have no nested member of that name.
    for (const char* p = strstr(json, "\"event\""); p; p = strstr(p + 1, "\"event\"")) {
        if (p > json && p[-1] == '\\') continue;
        const char* q = p + 7;
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') ++q;
        if (*q++ != ':') continue;
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') ++q;
        if (!isdigit(static_cast<unsigned char>(*q))) return -1;
        int n = 0;
        while (isdigit(static_cast<unsigned char>(*q)) && n < 1000) n = n * 10 + (*q++ - '0');
        return n;
    }
    return -1;
}

namespace {

// The engine's events that close a stop: a download stop, a production-mode stop.
constexpr int kEventDownloadStopped = 3;
constexpr int kEventProductionStopped = 10;

// The closing step of a stop while nothing ran: an empty document.
bool is_null_text(const char* json) {
    const char* p = json;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (strncmp(p, "null", 4) != 0) return false;
    for (p += 4; *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n';) ++p;
    return *p == 0;
}

}  // namespace

void engine_run_note(EngineRun& run, const char* json) {
    if (!json) return;
    int n = engine_event_number(json);
    if (n != kEventDownloadStopped && n != kEventProductionStopped && !(n < 0 && is_null_text(json)))
        return;
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        ++run.closings;
    }
    run.changed.notify_all();
}

uint64_t engine_run_closings(EngineRun& run) {
    std::lock_guard<std::mutex> lock(run.mutex);
    return run.closings;
}

bool engine_run_wait_closing(EngineRun& run, uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(run.mutex);
    return run.changed.wait_for(lock, limit, [&] { return run.closings > seen; });
}

}  // namespace frontend
