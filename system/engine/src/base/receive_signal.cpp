/*
 * Counts datagrams per signal under its mutex and wakes the waiters: through the condition
 * variable, and also through the pump's eventfd when a thread other than the bound one raises. A
 * waiter reads the count before receiving, then waits until it differs, so a raise in between is
 * not missed.
 */
#include "base/receive_signal.h"

#include <cstdint>

#include "platform/fd_wait.h"

namespace {
thread_local ReceiveSignal* t_signal = nullptr;
}  // namespace

void receive_signal_raise(ReceiveSignal& signal) {
    {
        std::lock_guard<std::mutex> lock(signal.m);
        ++signal.count;
    }
    signal.cv.notify_all();
    // The pump of the raising thread itself needs no wake-up.
    if (signal.wakeFd >= 0 && t_signal != &signal) wake_event_signal(signal.wakeFd);
}

uint64_t receive_signal_count(ReceiveSignal& signal) {
    std::lock_guard<std::mutex> lock(signal.m);
    return signal.count;
}

bool receive_signal_wait_raised(ReceiveSignal& signal, uint64_t seen, ReceiveSignal::Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(signal.m);
    return signal.cv.wait_until(lock, deadline, [&] { return signal.count != seen; });
}

bool receive_signal_wait(ReceiveSignal& signal, uint64_t seen, ReceiveSignal::Clock::time_point deadline) {
    // With a pump set, the pump does the waiting and the reading itself.
    if (signal.pump) return signal.pump(signal.pumpContext, seen, deadline);
    return receive_signal_wait_raised(signal, seen, deadline);
}

void receive_signal_bind(ReceiveSignal* signal) { t_signal = signal; }

ReceiveSignal* receive_signal_of_thread() { return t_signal; }
