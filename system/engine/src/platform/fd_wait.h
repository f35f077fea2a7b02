// Waiting on descriptors across threads: a wake-up that one thread gives
// another waiting on descriptors, a wait for input on a few descriptors, and
// a one-shot watch of one descriptor's input that any thread turns on or off
// and an event loop polls. A caller owns every descriptor; nothing else is
// kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/unique_fd.h"

// Any thread. A new wake-up (non-blocking, close-on-exec): readable from its
// first signal until the signals are taken. Invalid, errno set, on failure.
UniqueFd wake_event_create();
// Any thread. Signals the wake-up; signals not taken yet add up, and a full
// count is left as it is (the waiter has a wake-up waiting already).
void wake_event_signal(int fd);
// The waiting thread. Takes every signal given so far (nothing when none).
void wake_event_take(int fd);

// What a wait saw on one descriptor.
enum class FdReady : uint8_t {
    Nothing,
    Input,   // input to read, or its far end hung up: a read tells which
    Failed,  // an error on the descriptor, or no open descriptor by its number
};

// Any thread. Waits at most `timeoutMs` milliseconds (-1: no limit) until one
// of the `count` descriptors `fds` is ready, and says for each in `ready`.
// The number ready; 0 after the time-out or a signal's interruption (every
// `ready` Nothing: the caller waits again); -1 (errno set) on an error.
int fd_wait_input(const int* fds, FdReady* ready, size_t count, int timeoutMs);

// A watch of one descriptor's input, itself a descriptor that an event loop
// polls for reading. One-shot: once fired it is off until turned on again.
// Any thread turns it on or off (an off watch still fires once when the
// watched descriptor hangs up or fails). Made and taken on the loop thread.
class InputWatch {
public:
    // Loop thread. Makes the watch, watching nothing yet; false (errno set)
    // on failure.
    bool create();
    // Loop thread. Watches `fd` (one descriptor per watch), on at once; false
    // (errno set) on failure.
    bool watch(int fd);
    // The descriptor the event loop polls; -1 before create().
    int fd() const { return set_.get(); }
    // Any thread. On: the watch fires when the watched descriptor has input.
    void set_on(bool on);
    // Loop thread, when fd() polled readable: takes the event that fired,
    // which leaves the watch off.
    void take();
    // Loop thread. Ends the watch (the watched descriptor stays open).
    void reset();

private:
    UniqueFd set_;
    int watched_ = -1;
};
