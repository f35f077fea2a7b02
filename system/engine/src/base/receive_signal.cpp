#include "base/receive_signal.h"

namespace {
thread_local ReceiveSignal* t_signal = nullptr;
}  // namespace

void receive_signal_raise(ReceiveSignal& signal) {
    {
        std::lock_guard<std::mutex> lock(signal.m);
        ++signal.count;
    }
    signal.cv.notify_all();
}

uint64_t receive_signal_count(ReceiveSignal& signal) {
    std::lock_guard<std::mutex> lock(signal.m);
    return signal.count;
}

bool receive_signal_wait(ReceiveSignal& signal, uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(signal.m);
    return signal.cv.wait_until(lock, deadline, [&] { return signal.count != seen; });
}

void receive_signal_bind(ReceiveSignal* signal) { t_signal = signal; }

ReceiveSignal* receive_signal_of_thread() { return t_signal; }
