// The engine's stops as its events tell: the unload asks for a stop and must
// not unbind the engine while that stop is still under way (a later load
// would find it busy and refuse the init, or a start posted before the stop
// would still be running).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace frontend {

struct EngineRun {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t closings = 0;  // closing steps seen: events 3 and 10, the null text
};

// The number of the event in `json` (the top-level "event" member), -1 when none.
int engine_event_number(const char* json);

// Counts a closing step; any thread.
void engine_run_note(EngineRun& run, const char* json);

// The closing steps seen so far.
uint64_t engine_run_closings(EngineRun& run);

// Waits until more than `seen` closing steps were seen, at most `limit`; true
// when one came. A stop's closing step is the engine's last word on every
// start posted before that stop, whatever order its records arrived in.
bool engine_run_wait_closing(EngineRun& run, uint64_t seen, std::chrono::milliseconds limit);

}  // namespace frontend
