// The hot-plug watch of a virtual-port directory when the system's queue of
// notifications overflows: the ports that came and went meanwhile are
// announced all the same, once each.
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/hotplug.h"
#include "pty_port.h"

namespace {

// How many notifications one watch queues before it overflows; 0 when the
// system does not say.
long queued_events_limit() {
    long limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    return limit;
}

// What the watch reported, by port path: +1 per arrival, -1 per removal,
// and how many of each. The first report is held until released, so the
// watch reads nothing meanwhile and its queue fills.
class Reports {
public:
    void on(const HotplugEvent& ev) {
        std::unique_lock<std::mutex> lock(m_);
        if (!firstSeen_) {
            firstSeen_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
        }
        (ev.arrival ? arrivals_ : removals_)[ev.path]++;
        cv_.notify_all();
    }
    bool wait_first(int ms) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return firstSeen_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    // Waits until `done` holds over the counts.
    bool wait_until(const std::function<bool(const std::map<std::string, int>&, const std::map<std::string, int>&)>& done,
                    int ms) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done(arrivals_, removals_); });
    }
    int arrivals(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_);
        return arrivals_.count(path) ? arrivals_[path] : 0;
    }
    int removals(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_);
        return removals_.count(path) ? removals_[path] : 0;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool firstSeen_ = false, released_ = false;
    std::map<std::string, int> arrivals_, removals_;
};

std::string port_path(const char* kind, int i) { return "/dev/kelvo-" + std::string(kind) + "-" + std::to_string(i); }
std::string port_file(const char* kind, int i) { return std::string(kind) + "-" + std::to_string(i) + ".json"; }

}  // namespace

// Ports already there are listed by the watch itself; its first report is
// held while more port files are written than the queue takes and the old
// ones removed. Once the watch reads again, every new port has arrived once
// and every old one has gone, and a line said why it listed them again.
TEST(HotplugOverflow, PortsOfAnOverflowedQueueAreListedAgain) {
    const long limit = queued_events_limit();
    if (limit <= 0 || limit > 200000) GTEST_SKIP() << "the notification queue holds " << limit << " events";
    // One notification per file written in place: past the limit by 300.
    const int kNew = static_cast<int>(limit) + 300, kOld = 20;
    VirtualPortDir ports;
    setenv("KELVO_VIRTUAL_PORTS", ports.dir().c_str(), 1);
    for (int i = 0; i < kOld; ++i)
        ports.publish(port_file("old", i), port_json(port_path("old", i), 0x1234, 0x5678, "USB Serial"));

    Reports reports;
    HotplugWatcher watcher;
    std::string error;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(watcher.start([&](const HotplugEvent& ev) { reports.on(ev); }, ListedPorts(), error)) << error;
    ASSERT_TRUE(reports.wait_first(20000)) << "the watch reported nothing of the ports present";
    for (int i = 0; i < kNew; ++i)
        ports.write_in_place(port_file("new", i), port_json(port_path("new", i), 0x1234, 0x5678, "USB Serial"));
    for (int i = 0; i < kOld; ++i) ports.remove(port_file("old", i));
    reports.release();

    auto settled = [&](const std::map<std::string, int>& arrived, const std::map<std::string, int>& removed) {
        int newArrived = 0, oldGone = 0;
        for (const auto& a : arrived) newArrived += a.first.rfind("/dev/kelvo-new-", 0) == 0;
        for (const auto& r : removed) oldGone += r.first.rfind("/dev/kelvo-old-", 0) == 0;
        return newArrived == kNew && oldGone == kOld;
    };
    bool all = reports.wait_until(settled, 60000);
    watcher.stop();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(all) << "not every port's arrival or removal was reported";
    int missed = 0, twice = 0;
    for (int i = 0; i < kNew; ++i) {
        int n = reports.arrivals(port_path("new", i));
        missed += n == 0;
        twice += n > 1 || reports.removals(port_path("new", i)) > 0;
    }
    EXPECT_EQ(missed, 0) << "of " << kNew;
    EXPECT_EQ(twice, 0) << "of " << kNew;
    for (int i = 0; i < kOld; ++i) {
        EXPECT_EQ(reports.arrivals(port_path("old", i)), 1) << i;
        EXPECT_EQ(reports.removals(port_path("old", i)), 1) << i;
    }
    EXPECT_NE(out.find("the notifications of the virtual port directory " + ports.dir() +
                       " overflowed: its ports are listed again\n"),
              std::string::npos)
        << out;
    unsetenv("KELVO_VIRTUAL_PORTS");
}
