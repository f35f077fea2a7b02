// The lent reading of an acked link's port, on a real port on the engine
// loop: whichever side reads (the loop's pause watch, the download thread in
// its reply wait), the bytes reach the entry the lend was handed, in order
// and each once.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/loop.h"
#include "base/receive_signal.h"
#include "link/ethos_link.h"
#include "link/serial_link.h"
#include "link/thread_reader.h"
#include "loop_port.h"
#include "on_loop.h"
#include "pty_port.h"

namespace {

// What the handed entry got: runs of bytes by the side that read them.
std::mutex g_mutex;
std::vector<std::pair<ReadBy, std::string>> g_reads;

void record_read(SerialLink&, const uint8_t* bytes, size_t length, ReadBy by) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string text(reinterpret_cast<const char*>(bytes), length);
    if (!g_reads.empty() && g_reads.back().first == by)
        g_reads.back().second += text;
    else
        g_reads.emplace_back(by, text);
}

std::vector<std::pair<ReadBy, std::string>> reads() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_reads;
}

// Polls (a loaded machine may be slow) until `done` or 10 s.
template <typename Done>
bool eventually(Done done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(LinkReader, BothSidesOfTheLentPortReachTheHandedEntry) {
    ASSERT_EQ(engine_loop_start(nullptr, nullptr), 0);
    PtyPort pty;
    const uint32_t h = open_port_on_loop(pty.path());
    ASSERT_NE(h, 0u);
    SerialLink* link = on_loop<SerialLink*>([h] {
        SerialLink* l = ethos_link_add_detached(h, PortKind::SerialLine, 1);
        thread_reader_lend(*l, record_read);
        return l;
    });
    ASSERT_TRUE(link->lent.on) << "an acked link lends its port";

    // Until the thread's first reply wait the loop reads.
    ASSERT_TRUE(pty.write_all("abc"));
    ASSERT_TRUE(eventually([] { return reads().size() == 1 && reads()[0].second == "abc"; }));

    // The download thread in its reply wait reads the port itself, until
    // the signal is raised.
    std::thread thread([link] {
        uint64_t seen = receive_signal_count(link->received);
        receive_signal_wait(link->received, seen, ReceiveSignal::Clock::now() + std::chrono::seconds(60));
    });
    ASSERT_TRUE(eventually([link] {
        std::lock_guard<std::mutex> lock(link->lent.mutex);
        return link->lent.threadReads;
    }));
    ASSERT_TRUE(pty.write_all("def"));
    ASSERT_TRUE(eventually([] { return reads().size() == 2 && reads()[1].second == "def"; }));
    receive_signal_raise(link->received);
    thread.join();

    // Out of its waits for a timer round, the thread has paused: the loop
    // reads again.
    on_loop<int>([link] {
        thread_reader_watch_for_pause(*link);
        thread_reader_watch_for_pause(*link);
        return 0;
    });
    ASSERT_TRUE(pty.write_all("ghi"));
    ASSERT_TRUE(eventually([] { return reads().size() == 3 && reads()[2].second == "ghi"; }));

    auto got = reads();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, ReadBy::Loop);
    EXPECT_EQ(got[1].first, ReadBy::DownloadThread);
    EXPECT_EQ(got[2].first, ReadBy::Loop);

    on_loop<int>([h, link] {
        thread_reader_take_back(*link);
        ethos_link_remove_detached(h);
        port_queue_close(h, nullptr);
        return 0;
    });
    engine_loop_stop();
}

}  // namespace
