/*
 * Wraps eventfd, poll and a one-shot epoll set: a wake-up counter that other threads signal, a
 * wait for input on several descriptors, and InputWatch, whose epoll descriptor a loop polls while
 * any thread re-arms it with set_on. watch() must follow create() before set_on is used, because
 * set_on modifies the entry that watch() added.
 */
#include "platform/fd_wait.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

UniqueFd wake_event_create() { return UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void wake_event_signal(int fd) {
    uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) {
        // Full: the waiter has a wake-up waiting already.
    }
}

void wake_event_take(int fd) {
    uint64_t signals = 0;
    if (::read(fd, &signals, sizeof signals) < 0) {
        // None waiting: taken by an earlier round.
    }
}

int fd_wait_input(const int* fds, FdReady* ready, size_t count, int timeoutMs) {
    pollfd small[4];
    std::vector<pollfd> large;
    pollfd* polled = small;
    if (count > sizeof small / sizeof small[0]) {
        large.resize(count);
        polled = large.data();
    }
    for (size_t i = 0; i < count; ++i) {
        polled[i] = pollfd{fds[i], POLLIN, 0};
        ready[i] = FdReady::Nothing;
    }
    int n = ::poll(polled, static_cast<nfds_t>(count), timeoutMs);
    // An interrupted poll reads as a time-out, so every ready entry stays Nothing.
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (size_t i = 0; i < count; ++i) {
        short events = polled[i].revents;
        // Error bits are checked first, so a descriptor with both input and an error reads as
        // Failed.
        if (events & (POLLERR | POLLNVAL))
            ready[i] = FdReady::Failed;
        else if (events != 0)
            ready[i] = FdReady::Input;
    }
    return n;
}

bool InputWatch::create() {
    set_.reset(::epoll_create1(EPOLL_CLOEXEC));
    watched_ = -1;
    return set_.valid();
}

bool InputWatch::watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    watched_ = fd;
    return true;
}

void InputWatch::set_on(bool on) {
    epoll_event ev{};
    // Without EPOLLIN the descriptor stays in the set, and epoll still reports hang-ups and
    // errors, which is why an off watch can still fire.
    ev.events = EPOLLONESHOT | (on ? EPOLLIN : 0u);
    ev.data.fd = watched_;
    ::epoll_ctl(set_.get(), EPOLL_CTL_MOD, watched_, &ev);
}

void InputWatch::take() {
    epoll_event ev{};
    // A zero time-out takes the one fired event without blocking; EPOLLONESHOT then leaves the
    // entry disarmed.
    while (::epoll_wait(set_.get(), &ev, 1, 0) < 0 && errno == EINTR) {
    }
}

void InputWatch::reset() {
    set_.reset();
    watched_ = -1;
}
