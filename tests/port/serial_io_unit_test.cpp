// A serial port on the engine loop. The write side: writes started while
// one is on its way wait behind it (the port's one write queue), a device
// that goes offline drops what waits, a failed write says which device it
// was for, and a download thread's write straight to an idle port keeps its
// place in the port's order. The read side: bytes go to the data handler in
// place when they are read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "base/loop.h"
#include "loop_port.h"
#include "on_loop.h"
#include "port/serial_io.h"
#include "pty_port.h"

namespace {

struct Completions {
    std::mutex m;
    std::vector<SerialWriteResult> results;
};
Completions& completions() {
    static Completions c;
    return c;
}
void record_completion(const SerialWriteResult& r) {
    std::lock_guard<std::mutex> lock(completions().m);
    completions().results.push_back(r);
}
size_t completed() {
    std::lock_guard<std::mutex> lock(completions().m);
    return completions().results.size();
}

class SerialIo : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_loop_start(nullptr, nullptr), 0); }
    static void TearDownTestSuite() { engine_loop_stop(); }

    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(completions().m);
            completions().results.clear();
        }
        handle_ = open_port_on_loop(pty_.path());
        ASSERT_NE(handle_, 0u);
    }
    void TearDown() override {
        uint32_t h = handle_;
        if (h) on_loop<int>([h] {
            port_queue_close(h, nullptr);
            return 0;
        });
    }

    // Everything the port wrote, read on the far side until `want` bytes came.
    std::string read_far(size_t want) { return pty_.read_for(20000, want); }

    PtyPort pty_;
    uint32_t handle_ = 0;
};

std::string pattern(size_t n, char salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
    return s;
}

TEST_F(SerialIo, WritesStartedWhileOneIsOnItsWayFollowItInOrder) {
    std::string a = pattern(200000, 1), b = pattern(1000, 2), c = pattern(3, 3);
    uint32_t h = handle_;
    on_loop<int>([&] {
        for (const std::string* s : {&a, &b, &c})
            port_write_start(h, reinterpret_cast<const uint8_t*>(s->data()), s->size(), record_completion);
        return 0;
    });
    EXPECT_TRUE(read_far(a.size() + b.size() + c.size()) == a + b + c);
    for (int i = 0; i < 500 && completed() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(completions().m);
    ASSERT_EQ(completions().results.size(), 3u);
    EXPECT_EQ(completions().results[0].written, a.size());
    EXPECT_EQ(completions().results[1].written, b.size());
    EXPECT_EQ(completions().results[2].written, c.size());
    for (const auto& r : completions().results) EXPECT_EQ(r.error, "");
}

// A device that goes offline drops the writes waiting behind the one on its
// way: they never reach the line and have no completion; the one on its way
// finishes.
TEST_F(SerialIo, WaitingWritesAreDroppedAndTheOneOnItsWayFinishes) {
    std::string a = pattern(300000, 6), b = pattern(1000, 7), c = pattern(3, 8);
    uint32_t h = handle_;
    auto waiting = on_loop<std::pair<size_t, size_t>>([&] {
        for (const std::string* s : {&a, &b, &c})
            port_write_start(h, reinterpret_cast<const uint8_t*>(s->data()), s->size(), record_completion);
        size_t before = port_waiting_bytes(h);
        port_drop_waiting(h);
        return std::make_pair(before, port_waiting_bytes(h));
    });
    EXPECT_EQ(waiting.first, b.size() + c.size()) << "more than the port takes at once: the rest waits";
    EXPECT_EQ(waiting.second, 0u);
    EXPECT_TRUE(read_far(a.size()) == a);
    for (int i = 0; i < 500 && completed() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pty_.read_for(300), "") << "nothing after the write that was on its way";
    std::lock_guard<std::mutex> lock(completions().m);
    ASSERT_EQ(completions().results.size(), 1u);
    EXPECT_EQ(completions().results[0].length, a.size());
    EXPECT_EQ(completions().results[0].written, a.size());
}

// A write the port cannot take is logged with its step and then with the
// path of the device it was for; its completion still comes, with the length
// it was given.
TEST_F(SerialIo, FailedWriteNamesItsDevice) {
    uint32_t h = handle_;
    pty_.hang_up();
    testing::internal::CaptureStdout();
    on_loop<int>([h] {
        port_write_start(h, reinterpret_cast<const uint8_t*>("wxyz"), 4, record_completion);
        return 0;
    });
    for (int i = 0; i < 2000 && completed() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    on_loop<int>([] { return fflush(stdout); });
    std::string out = testing::internal::GetCapturedStdout();
    size_t step = out.find("Writing to COM port (");
    ASSERT_NE(step, std::string::npos) << out;
    EXPECT_NE(out.find("\nsend data to serial device <" + pty_.path() + "> failed with error \"system_error\"\n", step),
              std::string::npos)
        << out;
    std::lock_guard<std::mutex> lock(completions().m);
    ASSERT_EQ(completions().results.size(), 1u);
    EXPECT_EQ(completions().results[0].length, 4u);
    EXPECT_EQ(completions().results[0].error, "system_error");
}

// More than the port takes at once: the rest goes out before a write started
// after it, and no other thread writes past it meanwhile.
TEST_F(SerialIo, WriteNowOnAnIdlePortKeepsItsPlace) {
    std::string big = pattern(300000, 4), later = pattern(500, 5), refused = "X";
    EXPECT_TRUE(port_write_now(handle_, reinterpret_cast<const uint8_t*>(big.data()), big.size()));
    EXPECT_FALSE(port_write_now(handle_, reinterpret_cast<const uint8_t*>(refused.data()), refused.size()))
        << "a port still writing takes no write from another thread";
    uint32_t h = handle_;
    on_loop<int>([&] {
        port_write_start(h, reinterpret_cast<const uint8_t*>(later.data()), later.size(), record_completion);
        return 0;
    });
    EXPECT_TRUE(read_far(big.size() + later.size()) == big + later);
    for (int i = 0; i < 500 && completed() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(completed(), 1u) << "only the loop's write has a completion";
    // Idle again: a small write goes straight out.
    EXPECT_TRUE(port_write_now(handle_, reinterpret_cast<const uint8_t*>(refused.data()), refused.size()));
    EXPECT_EQ(read_far(1), refused);
}

// What the device sent and nobody has read yet is seen from any thread: a
// port lent to a borrower that is busy elsewhere still tells of its bytes.
TEST_F(SerialIo, InputWaitingTellsOfBytesNobodyReadYet) {
    uint32_t h = handle_;
    UniqueFd lent = on_loop<UniqueFd>([h] { return port_lend_reads(h); });
    ASSERT_TRUE(lent.valid());
    EXPECT_FALSE(port_input_waiting(h));
    ASSERT_TRUE(pty_.write_all("keep"));
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
        seen = port_input_waiting(h);
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    char buf[16];
    EXPECT_EQ(::read(lent.get(), buf, sizeof buf), 4);
    EXPECT_FALSE(port_input_waiting(h));
    on_loop<int>([h] {
        port_take_back_reads(h, "");
        port_queue_close(h, nullptr);
        return 0;
    });
    handle_ = 0;
    EXPECT_FALSE(port_input_waiting(h)) << "a closed port";
}

// What each data handler got, on the loop thread.
std::mutex g_read_mutex;
std::string g_read[2];
template <int I>
void record_read(uint32_t, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(g_read_mutex);
    g_read[I].append(reinterpret_cast<const char*>(data), length);
}
std::string read_by(int i) {
    std::lock_guard<std::mutex> lock(g_read_mutex);
    return g_read[i];
}

// The engine sets the handler by its mode and takes it away when it stops:
// bytes go to the handler in place when they are read, and without one they
// are dropped, whoever was in place before.
TEST_F(SerialIo, BytesGoToTheHandlerInPlaceWhenTheyAreRead) {
    uint32_t h = handle_;
    auto eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    auto set_handler = [](SerialDataHandler handler) {
        on_loop<int>([handler] {
            port_set_data_handler(handler);
            return 0;
        });
    };
    set_handler(record_read<0>);
    ASSERT_TRUE(pty_.write_all("one"));
    ASSERT_TRUE(eventually([] { return read_by(0) == "one"; }));
    set_handler(record_read<1>);
    ASSERT_TRUE(pty_.write_all("two"));
    EXPECT_TRUE(eventually([] { return read_by(1) == "two"; }));

    // Bytes read while no handler is in place go nowhere: held at the port
    // (lent) until they are there, then read by the loop.
    on_loop<int>([h] {
        port_set_data_handler(nullptr);
        return port_lend_reads(h).valid() ? 0 : 1;
    });
    ASSERT_TRUE(pty_.write_all("dropped"));
    ASSERT_TRUE(eventually([h] { return port_input_waiting(h); }));
    on_loop<int>([h] {
        port_take_back_reads(h, "");
        return 0;
    });
    ASSERT_TRUE(eventually([h] { return !port_input_waiting(h); }));
    set_handler(record_read<1>);
    ASSERT_TRUE(pty_.write_all("three"));
    EXPECT_TRUE(eventually([] { return read_by(1) == "twothree"; }));
    EXPECT_EQ(read_by(0), "one");
    set_handler(nullptr);
}

TEST_F(SerialIo, WriteNowToAClosedPortWritesNothing) {
    uint32_t h = handle_;
    on_loop<int>([h] {
        port_queue_close(h, nullptr);
        return 0;
    });
    handle_ = 0;
    EXPECT_FALSE(port_write_now(h, reinterpret_cast<const uint8_t*>("x"), 1));
}

}  // namespace
