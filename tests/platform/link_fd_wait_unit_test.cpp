// The platform functions the link waits and reads through: a wake-up from
// another thread, a wait for input that tells input, a hang-up and a bad
// descriptor apart, one read of what a descriptor has now, and the one-shot
// input watch that the loop polls while a download thread pauses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "platform/fd_io.h"
#include "platform/fd_wait.h"

namespace {

// A pipe whose read end never blocks.
struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
    void put(const char* text) const { ASSERT_TRUE(fd_write_all(write.get(), text, strlen(text))); }
};

FdReady wait_one(int fd, int timeoutMs) {
    FdReady ready = FdReady::Nothing;
    EXPECT_GE(fd_wait_input(&fd, &ready, 1, timeoutMs), 0);
    return ready;
}

TEST(FdWait, WakeUpsAddUpWakeAWaitAndAreTakenAtOnce) {
    UniqueFd wake = wake_event_create();
    ASSERT_TRUE(wake.valid());
    Pipe quiet;
    EXPECT_EQ(wait_one(wake.get(), 0), FdReady::Nothing);

    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake_event_signal(wake.get());
        wake_event_signal(wake.get());
    });
    const int fds[2] = {quiet.read.get(), wake.get()};
    FdReady ready[2];
    // A generous limit: the other thread's signal ends the wait.
    EXPECT_EQ(fd_wait_input(fds, ready, 2, 60000), 1);
    other.join();
    EXPECT_EQ(ready[0], FdReady::Nothing);
    EXPECT_EQ(ready[1], FdReady::Input);
    wake_event_take(wake.get());
    EXPECT_EQ(wait_one(wake.get(), 0), FdReady::Nothing) << "both signals taken by one take";
    wake_event_take(wake.get());  // none waiting: nothing happens
}

TEST(FdWait, InputHangUpAndNoDescriptorAreToldApart) {
    Pipe p;
    ASSERT_TRUE(p.read.valid());
    EXPECT_EQ(wait_one(p.read.get(), 0), FdReady::Nothing);
    p.put("abc");
    EXPECT_EQ(wait_one(p.read.get(), 0), FdReady::Input);
    char buf[512];
    EXPECT_EQ(fd_read_some(p.read.get(), buf, sizeof buf), 3) << "what is there now, not a full buffer";
    EXPECT_EQ(fd_read_some(p.read.get(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);

    p.write.reset();
    EXPECT_EQ(wait_one(p.read.get(), 0), FdReady::Input) << "a hang-up is input: the read tells";
    EXPECT_EQ(fd_read_some(p.read.get(), buf, sizeof buf), 0);

    int gone = p.read.get();
    p.read.reset();
    EXPECT_EQ(wait_one(gone, 0), FdReady::Failed);
}

TEST(FdWait, InputWatchFiresOnceUntilOnAgainAndOnAHangUpWhileOff) {
    Pipe p;
    InputWatch watch;
    ASSERT_TRUE(watch.create());
    ASSERT_TRUE(watch.watch(p.read.get()));
    EXPECT_EQ(wait_one(watch.fd(), 0), FdReady::Nothing) << "on, but no input";
    p.put("x");
    EXPECT_EQ(wait_one(watch.fd(), 0), FdReady::Input);
    watch.take();
    EXPECT_EQ(wait_one(watch.fd(), 0), FdReady::Nothing) << "fired once: off though the input is unread";
    watch.set_on(true);
    EXPECT_EQ(wait_one(watch.fd(), 0), FdReady::Input) << "on again with the input still there";
    watch.take();

    watch.set_on(false);
    p.put("y");
    EXPECT_EQ(wait_one(watch.fd(), 0), FdReady::Nothing) << "off: new input does not fire it";
    p.write.reset();
    EXPECT_EQ(wait_one(watch.fd(), 0), FdReady::Input) << "off, but the watched end hung up";
    watch.take();
    EXPECT_EQ(wait_one(watch.fd(), 0), FdReady::Nothing) << "the hang-up fired once";
    watch.reset();
    EXPECT_EQ(watch.fd(), -1);
}

}  // namespace
