// How a download thread waits for the datagrams of its link: on a signal of
// its own, given after the network stack has taken the datagram in and let
// go of its lock, rather than inside the stack, which wakes the waiting
// thread while it still holds the lock the thread needs next.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct ReceiveSignal {
    using Clock = std::chrono::steady_clock;
    std::mutex m;
    std::condition_variable cv;
    uint64_t count = 0;  // datagrams delivered so far
    // Set while the waiting thread reads its port itself: the wait is this
    // pump (it reads, and so raises the signal itself), and a raise from
    // another thread also writes to `wakeFd` (an eventfd the pump polls).
    bool (*pump)(void* context, uint64_t seen, Clock::time_point deadline) = nullptr;
    void* pumpContext = nullptr;
    int wakeFd = -1;
};

// Any thread: one more datagram for the thread that waits on `signal`.
void receive_signal_raise(ReceiveSignal& signal);
// The count now, taken before a receive that may find nothing.
uint64_t receive_signal_count(ReceiveSignal& signal);
// Waits until the count has moved past `seen` or `deadline` passed; false on
// the deadline.
bool receive_signal_wait(ReceiveSignal& signal, uint64_t seen, ReceiveSignal::Clock::time_point deadline);
// The pump's own wait for a raise from another thread (no pump), at most
// until `deadline`.
bool receive_signal_wait_raised(ReceiveSignal& signal, uint64_t seen, ReceiveSignal::Clock::time_point deadline);

// The calling thread's signal (none unless bound): a download thread binds
// its link's for its life.
void receive_signal_bind(ReceiveSignal* signal);
ReceiveSignal* receive_signal_of_thread();
