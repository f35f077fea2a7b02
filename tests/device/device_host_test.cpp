// The device side of the engine against real pseudo-terminals published as
// virtual ports, driven through the loaded engine library.
#include <termios.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "engine_host.h"
#include "package_fixture.h"
#include "pty_port.h"

namespace {

const unsigned kVid = 0x2ECC;
const char* const kBoot = "Ovix Usb Boot Port";

// Each test publishes port description files into its own VirtualPortDir and drives the one
// process-wide EngineHost, so events and logs from earlier tests are still in the host until SetUp
// clears them.
class DeviceHost : public ::testing::Test {
protected:
    // The host lives as long as the process: each test sees its own events.
    void SetUp() override {
        // Set before the engine starts, and with overwrite 1, so the engine reads this test's port
        // directory and not the one a previous test published into.
        setenv("KELVO_VIRTUAL_PORTS", ports_.dir().c_str(), 1);
        // Clearing here means counts such as events(5).size() and log_count only see what this
        // test caused.
        host_.clear();
    }

    // Engine up with a package opened, then the download start; `atStart`
    // runs on a thread of its own from just before the start.
    void start_download(const std::string& startJson, bool startEngine = true,
                        const std::function<void()>& atStart = nullptr) {
        // Passing false lets a test start the engine itself and configure it, as the trainings
        // test does, before the package init and start.
        if (startEngine) host_.start();
        std::string pkg = pkgdir_.file("pkg.zip");
        ASSERT_TRUE(write_zip(pkg, sample_items()));
        Json::Value init;
        init["path"] = pkg;
        // A return of 0 only means the call was taken; the package result arrives later as event
        // 1, which is awaited before the start is posted.
        ASSERT_EQ(host_.download_init(Json::FastWriter().write(init).c_str()), 0);
        ASSERT_TRUE(host_.wait_event(1));
        // The thread is launched before download_start and joined after it returns, so atStart
        // overlaps the call; joining before the assertions keeps a failed ASSERT from leaving a
        // joinable std::thread, whose destructor would call std::terminate.
        std::thread beside;
        if (atStart) beside = std::thread(atStart);
        int rc = host_.download_start(startJson.c_str());
        if (beside.joinable()) beside.join();
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(host_.wait_event(2)) << "download start failed";
    }

    // Returns the JSON of every recorded event with this number in recording order, so back() is
    // the latest; an empty path keeps all of them, otherwise only those whose "path" matches
    // exactly.
    std::vector<Json::Value> events(int number, const std::string& path = "") {
        std::vector<Json::Value> out;
        for (const auto& e : host_.events())
            if (e.number() == number && (path.empty() || e.json["path"].asString() == path)) out.push_back(e.json);
        return out;
    }

    // Matches whole log lines, so callers pass the trailing newline as part of the line.
    size_t log_count(const std::string& line) {
        auto logs = host_.logs();
        return static_cast<size_t>(std::count(logs.begin(), logs.end(), line));
    }

    // Waits for an event 6 that carries both this path and this status, by default for up to 5
    // seconds.
    bool wait_status(const std::string& path, const std::string& status, int ms = 5000) {
        return host_.wait_for(
            [&](const HostEvent& e) {
                return e.number() == 6 && e.json["path"].asString() == path && e.json["status"].asString() == status;
            },
            ms);
    }

    // Polls every 10 ms and succeeds on at least count events, so extra ones also pass; callers
    // settle and then check the exact size.
    bool wait_count(int number, size_t count, int ms = 5000) {
        for (int waited = 0; waited < ms; waited += 10) {
            if (events(number).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // EXPECT rather than ASSERT, so a missing event 3 is reported while the test still finishes
    // its own checks.
    void stop_download() {
        host_.download_stop();
        EXPECT_TRUE(host_.wait_event(3));
    }

    EngineHost& host_ = EngineHost::instance();
    VirtualPortDir ports_;
    TempDir pkgdir_;
};

// Only the boot port with the exact description, a boot port without any
// description and a port without the boot identity pass without usbOnly.
TEST_F(DeviceHost, DownloadStartListsPortsThatPassTheFilter) {
    {
        // One-based indices of the published files expected in the listing, in order: file 2, the
        // boot identity whose description has a trailing space, is left out, so listed[1] must be
        // p[2].
        const std::vector<int> listedPorts = {1, 3, 4};
        PtyPort p[4];
        ports_.publish("1.json", port_json(p[0].path(), kVid, 0x3017, kBoot, "1-1.1", "Boot (one)"));
        ports_.publish("2.json", port_json(p[1].path(), kVid, 0x3017, std::string(kBoot) + " ", "1-1.2"));
        ports_.publish("3.json", port_json(p[2].path(), kVid, 0x3004, "", "1-1.3"));
        ports_.publish("4.json", port_json(p[3].path(), 0, 0, ""));
        start_download(R"({"baudRate": 115200})");
        // Settling before and after the wait gives a late or duplicate listing time to arrive, so
        // the ASSERT_EQ on the size catches a fourth event 5.
        host_.settle();
        ASSERT_TRUE(wait_count(5, listedPorts.size()));
        host_.settle();
        auto listed = events(5);
        ASSERT_EQ(listed.size(), listedPorts.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i]["path"].asString(), p[listedPorts[i] - 1].path());
            EXPECT_EQ(listed[i]["status"].asString(), "ONLINE");
            // The start has no usbAutoEnable, so listed ports are neither enabled nor given an
            // order.
            EXPECT_FALSE(listed[i]["enabled"].asBool());
            EXPECT_EQ(listed[i]["order"].asInt(), 0);
        }
        // 11980 is kVid, 0x2ECC, in decimal.
        EXPECT_EQ(listed[0]["vendorId"].asUInt(), 11980u);
        EXPECT_EQ(listed[0]["productId"].asUInt(), 0x3017u);
        EXPECT_EQ(listed[0]["displayName"].asString(), "Boot (one)");
        EXPECT_EQ(listed[0]["locationInfo"].asString(), "1-1.1");
        // Without a description the location is not known either.
        EXPECT_EQ(listed[1]["locationInfo"].asString(), "Unknown location");
        EXPECT_EQ(listed[1]["displayName"].asString(), "Unknown name");
        // Port 4 was published with vendor and product ids of 0 and no description.
        EXPECT_EQ(listed[2]["vendorId"].asUInt(), 0u);
        EXPECT_EQ(listed[2]["displayName"].asString(), "Unknown name");
        // The arrival is logged once per port, even though the listing and the settling both look
        // at it.
        EXPECT_EQ(log_count("<" + p[0].path() + "> new device arrived.\n"), 1u);
        stop_download();
    }
}

TEST_F(DeviceHost, UsbOnlyListsOnlyTheBootPort) {
    PtyPort boot, plain, trailing;
    ports_.publish("1.json", port_json(boot.path(), kVid, 0x3017, kBoot, "1-1.1"));
    ports_.publish("2.json", port_json(trailing.path(), kVid, 0x3017, std::string(kBoot) + " ", "1-1.2"));
    ports_.publish("3.json", port_json(plain.path(), 0, 0, ""));
    // usbOnly narrows the listing to the exact boot description; the trailing-space and plain
    // ports are dropped.
    start_download(R"({"baudRate": 115200, "usbOnly": true})");
    // The start's list comes from the worker pool, behind any step the
    // settling waits for; all of it arrives in one step.
    ASSERT_TRUE(wait_count(5, 1));
    // Settling after the first event 5 gives any second listed port time to arrive before the size
    // is checked.
    host_.settle();
    auto listed = events(5);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["path"].asString(), boot.path());
    stop_download();
}

TEST_F(DeviceHost, ProductionModeCommandsBootPortsAndLogsTheirAnswer) {
    PtyPort boot, other, plain;
    ports_.publish("1.json", port_json(boot.path(), kVid, 0x3017, kBoot, "1-1.1"));
    ports_.publish("3.json", port_json(other.path(), kVid, 0x3004, "", "1-1.3"));
    ports_.publish("4.json", port_json(plain.path(), 0, 0, ""));
    host_.start();
    // Production mode needs no package or download start, only the running engine; event 9
    // confirms it.
    ASSERT_EQ(host_.prodmode_start(), 0);
    ASSERT_TRUE(host_.wait_event(9));
    // Waits up to 5 seconds for exactly four bytes, the command PROD.
    EXPECT_EQ(boot.read_for(5000, 4), "PROD");
    EXPECT_TRUE(host_.wait_log("sending production command to serial device <" + boot.path() + ">...\n"));

    // The line is raw 8N1 at 115200 without flow control.
    termios t{};
    // Master and slave of a pseudo-terminal share one termios, so the master reads back the line
    // settings the engine applied to the slave.
    ASSERT_EQ(tcgetattr(boot.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    // std::string(ptr, 5) keeps the bytes after the NUL; the expected log shows only OK, so the
    // logged answer ends at the NUL.
    ASSERT_TRUE(boot.write_all(std::string("OK\0XY", 5)));
    EXPECT_TRUE(host_.wait_log("received ack from <" + boot.path() + ">: OK\n"));
    // Nothing more within 300 ms: the command is sent once, not repeated after the answer.
    EXPECT_EQ(boot.read_for(300), "");
    EXPECT_EQ(other.read_for(50), "");
    EXPECT_EQ(plain.read_for(50), "");
    // As with usbOnly, production mode lists only the boot port.
    auto listed = events(5);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["path"].asString(), boot.path());
    auto changes = events(6, boot.path());
    ASSERT_FALSE(changes.empty());
    // Commanded boot ports end up enabled, connecting and first in order.
    EXPECT_TRUE(changes.back()["enabled"].asBool());
    EXPECT_EQ(changes.back()["status"].asString(), "CONNECTING");
    EXPECT_EQ(changes.back()["order"].asInt(), 1);

    // Cleared before the stop, so the log counts below cover only what the stop caused.
    host_.clear();
    ASSERT_EQ(host_.prodmode_stop(), 0);
    EXPECT_TRUE(host_.wait_event(10));
    EXPECT_TRUE(host_.wait_log("Reading from COM port (ReadIOCompletion): Operation aborted\n"));
    host_.settle();
    EXPECT_EQ(log_count("Reading from COM port (ReadIOCompletion): Operation aborted\n"), 1u);
    EXPECT_EQ(log_count("disconnecting from serial device <" + boot.path() + ">...\n"), 1u);
    // The table is gone before the close completes: no close line.
    EXPECT_EQ(log_count("disconnected from serial device <" + boot.path() + "> successfully!\n"), 0u);
    // The slave side is closed even though the close line never appears.
    EXPECT_FALSE(boot.slave_open());
}

TEST_F(DeviceHost, ProductionReplugCommandsTheDeviceAgain) {
    PtyPort first, second;
    ports_.publish("boot.json", port_json(first.path(), kVid, 0x3017, kBoot, "1-1.4"));
    host_.start();
    ASSERT_EQ(host_.prodmode_start(), 0);
    ASSERT_EQ(first.read_for(5000, 4), "PROD");

    // Removing the description file is how an unplug is simulated.
    ports_.remove("boot.json");
    EXPECT_TRUE(host_.wait_log("<" + first.path() + "> device offlined\n"));
    EXPECT_TRUE(host_.wait_log("disconnected from serial device <" + first.path() + "> successfully!\n"));
    EXPECT_TRUE(wait_status("COM??", "OFFLINE"));

    // Same location, new pseudo-terminal: the replugged device is commanded again without a new
    // event 5.
    ports_.publish("boot2.json", port_json(second.path(), kVid, 0x3017, kBoot, "1-1.4"));
    EXPECT_TRUE(host_.wait_log("<" + second.path() + "> device onlined\n"));
    EXPECT_EQ(second.read_for(5000, 4), "PROD");
    EXPECT_EQ(first.read_for(100), "");
    EXPECT_EQ(events(5).size(), 1u);
    host_.prodmode_stop();
    EXPECT_TRUE(host_.wait_event(10));
}

TEST_F(DeviceHost, HotPlugArrivalRemovalAndReturnKeepOrder) {
    PtyPort a, b;
    start_download(R"({"baudRate": 115200})");
    // Waiting until the directory is watched makes the arrival come through the watch rather than
    // the start's listing.
    ASSERT_TRUE(ports_.wait_watched());
    ports_.publish("a.json", port_json(a.path(), 0x1234, 0x5678, "USB Serial", "2-1"));
    EXPECT_TRUE(host_.wait_log("<" + a.path() + "> new device arrived.\n"));
    ASSERT_TRUE(wait_count(5, 1));
    // No usbAutoEnable here, so the port is enabled explicitly.
    host_.enable_device(("{\"path\": \"" + a.path() + "\"}").c_str());
    EXPECT_TRUE(host_.wait_log("connected to serial device <" + a.path() + "> successfully!\n"));
    EXPECT_TRUE(host_.wait_log("device <" + a.path() + "> fired successfully.\n"));
    EXPECT_TRUE(a.slave_open());

    ports_.remove("a.json");
    EXPECT_TRUE(host_.wait_log("<" + a.path() + "> device offlined\n"));
    EXPECT_TRUE(host_.wait_log("extinguishing device <" + a.path() + ">...\n"));
    EXPECT_TRUE(wait_status("COM??", "OFFLINE"));

    // Cleared so the ONLINE event caught next belongs to the return, not to the first arrival.
    host_.clear();
    ports_.publish("b.json", port_json(b.path(), 0x1234, 0x5678, "USB Serial", "2-1"));
    HostEvent back;
    ASSERT_TRUE(host_.wait_for(
        [&](const HostEvent& e) { return e.number() == 6 && e.json["status"].asString() == "ONLINE"; }, 5000, &back));
    EXPECT_EQ(back.json["path"].asString(), b.path());
    // The returning port has a new path but the same location "2-1", and comes back with the first
    // port's order 1 and its enabled flag.
    EXPECT_EQ(back.json["order"].asInt(), 1);
    EXPECT_TRUE(back.json["enabled"].asBool());
    EXPECT_TRUE(host_.wait_log("<" + b.path() + "> device onlined\n"));
    // Enabled and not enable-once: it connects again by itself.
    EXPECT_TRUE(host_.wait_log("connected to serial device <" + b.path() + "> successfully!\n"));
    // A return is reported as onlined and a state change, not as a new arrival.
    EXPECT_TRUE(events(5).empty());
    stop_download();
}

// Ports that come and go while a download starts: listed by the start, found
// by the watch once it runs, or notified, each is announced once, and a
// listed port removed meanwhile goes offline. Some files are renamed into
// place, some written where they stand (read half-written by a listing).
TEST_F(DeviceHost, PortsAroundAStartAreAnnouncedOnce) {
    // Each of the 12 rounds adds 16 ports and removes 4 that were published before the start.
    const int kRounds = 12, kNew = 16, kGone = 4;
    // Tallied over all rounds and printed at the end, alongside the per-port EXPECT failures.
    int missed = 0, twice = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        host_.clear();
        // The round number in each path and file name keeps a round's ports apart from those of
        // earlier rounds.
        auto path_of = [&](const char* kind, int i) {
            return "/dev/kelvo-" + std::string(kind) + "-" + std::to_string(round) + "-" + std::to_string(i);
        };
        auto file_of = [&](const char* kind, int i) {
            return std::string(kind) + "-" + std::to_string(round) + "-" + std::to_string(i) + ".json";
        };
        for (int i = 0; i < kGone; ++i)
            ports_.publish(file_of("gone", i), port_json(path_of("gone", i), 0x1234, 0x5678, "USB Serial",
                                                             "8-" + std::to_string(round) + "." + std::to_string(i)));
        // The files change from the start on, a little apart, through the
        // listing and the watch's first moments.
        auto writer = [&] {
            // The gap cycles through 100, 250, 400 and 550 microseconds by round, so the writes
            // fall at different points of the listing and the watch's start.
            const int gap_us = 100 + 150 * (round % 4);
            for (int i = 0; i < kNew; ++i) {
                Json::Value port = port_json(path_of("new", i), 0x1234, 0x5678, "USB Serial",
                                             "9-" + std::to_string(round) + "." + std::to_string(i));
                // Odd ports are written where they stand, so a listing can read them half-written;
                // even ones are renamed into place.
                if (i % 2)
                    ports_.write_in_place(file_of("new", i), port);
                else
                    ports_.publish(file_of("new", i), port);
                // At i = 0, 4, 8 and 12 one of the four earlier ports is removed, interleaving
                // removals with arrivals.
                if (i % 4 == 0) ports_.remove(file_of("gone", i / 4));
                std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
            }
        };
        start_download(R"({"baudRate": 115200})", true, writer);
        // All announced (a missed one fails below).
        auto all_announced = [&] {
            for (int i = 0; i < kNew; ++i)
                if (events(5, path_of("new", i)).empty()) return false;
            return true;
        };
        // Waits up to about 10 seconds without asserting; a port still missing is counted and
        // fails below.
        for (int waited = 0; waited < 10000 && !all_announced(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A port published, announced and removed behind all of that: once
        // it is offline, every notification before it has been handled.
        ASSERT_TRUE(ports_.wait_watched());
        // The marker is published only once the directory is watched, so its arrival comes through
        // the watch, behind the notifications of the round's files.
        ports_.publish("marker.json", port_json("/dev/kelvo-marker", 0x1234, 0x5678, "USB Serial",
                                                        "7-" + std::to_string(round)));
        ASSERT_TRUE(host_.wait_log("</dev/kelvo-marker> new device arrived.\n", 10000));
        ports_.remove("marker.json");
        ASSERT_TRUE(host_.wait_log("</dev/kelvo-marker> device offlined\n", 10000));
        host_.settle();
        for (int i = 0; i < kNew; ++i) {
            const std::string p = path_of("new", i);
            size_t arrivals = events(5, p).size();
            missed += arrivals == 0;
            // A port counts as twice if it was listed more than once or was also reported as
            // onlined.
            twice += arrivals > 1 || log_count("<" + p + "> device onlined\n") > 0;
            EXPECT_EQ(arrivals, 1u) << p;
            EXPECT_EQ(log_count("<" + p + "> new device arrived.\n"), 1u) << p;
            EXPECT_EQ(log_count("<" + p + "> device onlined\n"), 0u) << p;
            EXPECT_EQ(log_count("<" + p + "> device offlined\n"), 0u) << p;
        }
        // A removed port was listed and went offline, or was never listed.
        for (int i = 0; i < kGone; ++i) {
            const std::string p = path_of("gone", i);
            size_t arrived = log_count("<" + p + "> new device arrived.\n");
            EXPECT_LE(arrived, 1u) << p;
            // A removed port went offline exactly as often as it arrived, zero or one time.
            EXPECT_EQ(log_count("<" + p + "> device offlined\n"), arrived) << p;
        }
        stop_download();
        // Removed after the stop, so the next round's start lists none of this round's ports.
        for (int i = 0; i < kNew; ++i) ports_.remove(file_of("new", i));
    }
    printf("ports missed: %d, announced twice: %d (of %d)\n", missed, twice, kRounds * kNew);
}

TEST_F(DeviceHost, TrainingsThenEnablingGiveOrders) {
    PtyPort p[4];
    const char* locations[4] = {"A", "B", "C", "D"};
    for (int i = 0; i < 4; ++i)
        ports_.publish(std::string(1, static_cast<char>('a' + i)) + ".json",
                       port_json(p[i].path(), 0x1234, 0x5678, "USB Serial", locations[i]));
    host_.start();
    // A gets order 5 and B order 2 before the download starts; C and D have no training.
    ASSERT_EQ(host_.config_trainings(R"([{"locationInfo": "A", "order": 5}, {"locationInfo": "B", "order": 2}])"), 0);
    // The engine is already started here, so start_download must not start it again.
    start_download(R"({"baudRate": 115200})", false);
    ASSERT_TRUE(wait_count(5, 4));
    // Enabled in the order A, B, C, D, the untrained C and D get 3 and 4.
    const int expected[4] = {5, 2, 3, 4};
    for (int i = 0; i < 4; ++i) {
        host_.enable_device(("{\"path\": \"" + p[i].path() + "\"}").c_str());
        EXPECT_TRUE(host_.wait_log("device <" + p[i].path() + "> enabled successfully.\n"));
    }
    host_.settle();
    for (int i = 0; i < 4; ++i) {
        auto changes = events(6, p[i].path());
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back()["order"].asInt(), expected[i]) << locations[i];
    }
    // Enabling an enabled device again must add no event 6 and no second connect.
    size_t before = events(6).size();
    host_.enable_device(("{\"path\": \"" + p[0].path() + "\"}").c_str());
    EXPECT_TRUE(host_.wait_log("device <" + p[0].path() + "> already enabled\n"));
    host_.settle();
    EXPECT_EQ(events(6).size(), before);
    EXPECT_EQ(log_count("connecting to serial device <" + p[0].path() + ">...\n"), 1u);

    HostEvent report;
    host_.clear();
    host_.get_trainings();
    // Event 4 carries the trainings; the checks fit entries sorted by order, B with 2 first and A
    // with 5 last.
    ASSERT_TRUE(host_.wait_event(4, 5000, &report));
    ASSERT_EQ(report.json["trainings"].size(), 4u);
    EXPECT_EQ(report.json["trainings"][0]["locationInfo"].asString(), "B");
    EXPECT_EQ(report.json["trainings"][3]["order"].asInt(), 5);
    stop_download();
}

TEST_F(DeviceHost, MissingPortIsLoggedAndStaysConnecting) {
    // A description whose device path does not exist: opening it fails and is logged.
    ports_.publish("gone.json", port_json("/nonexistent/kelvo-tty", kVid, 0x3017, kBoot, "3-1"));
    start_download(R"({"baudRate": 115200, "usbAutoEnable": true})");
    EXPECT_TRUE(host_.wait_log("Opening /nonexistent/kelvo-tty: File not found\n"));
    host_.settle();
    auto changes = events(6, "/nonexistent/kelvo-tty");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back()["status"].asString(), "CONNECTING");
    EXPECT_EQ(log_count("connected to serial device </nonexistent/kelvo-tty> successfully!\n"), 0u);
    stop_download();
}

TEST_F(DeviceHost, MissingBaudRateIsRefusedNotAHangUp) {
    PtyPort boot;
    ports_.publish("boot.json", port_json(boot.path(), kVid, 0x3017, kBoot, "3-2"));
    // A start without baudRate: the line settings are refused, the port stays CONNECTING and its
    // slave is never opened.
    start_download(R"({"usbAutoEnable": true})");
    EXPECT_TRUE(host_.wait_log("Open (SetCommState): The parameter is incorrect\n"));
    host_.settle();
    EXPECT_EQ(events(6, boot.path()).back()["status"].asString(), "CONNECTING");
    EXPECT_FALSE(boot.slave_open());
    stop_download();
}

TEST_F(DeviceHost, DownloadStopClosesEveryPort) {
    PtyPort one, two;
    ports_.publish("1.json", port_json(one.path(), kVid, 0x3017, kBoot, "4-1"));
    ports_.publish("2.json", port_json(two.path(), kVid, 0x3004, kBoot, "4-2"));
    start_download(R"({"baudRate": 921600, "usbAutoEnable": true})");
    EXPECT_TRUE(host_.wait_log("connected to serial device <" + one.path() + "> successfully!\n"));
    EXPECT_TRUE(host_.wait_log("connected to serial device <" + two.path() + "> successfully!\n"));
    termios t{};
    ASSERT_EQ(tcgetattr(two.master(), &t), 0);
    // The start's baudRate of 921600 reaches the line.
    EXPECT_EQ(cfgetospeed(&t), B921600);
    // A second download init or start would free what running devices read.
    host_.download_init(("{\"path\": \"" + pkgdir_.file("pkg.zip") + "\"}").c_str());
    EXPECT_TRUE(host_.wait_log("download engine is running, release package not opened\n"));
    host_.download_start(R"({"baudRate": 115200})");
    EXPECT_TRUE(host_.wait_log("download engine is running, command list not rebuilt\n"));

    host_.clear();
    stop_download();
    EXPECT_TRUE(host_.wait_log("device <" + one.path() + "> extinguished successfully.\n"));
    host_.settle();
    // One aborted read per open port, two in all.
    EXPECT_EQ(log_count("Reading from COM port (ReadIOCompletion): Operation aborted\n"), 2u);
    // Since the clear, the refused init and start produced no event 1 or 2.
    EXPECT_EQ(events(1).size(), 0u);
    EXPECT_EQ(events(2).size(), 0u);
    // Polls for up to about a second until both slaves are closed.
    for (int i = 0; i < 100 && (one.slave_open() || two.slave_open()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(one.slave_open());
    EXPECT_FALSE(two.slave_open());
}

TEST_F(DeviceHost, SecondArrivalOfAnOpenPortOnlyRefreshes) {
    PtyPort boot;
    ports_.publish("1.json", port_json(boot.path(), kVid, 0x3017, kBoot, "5-1"));
    start_download(R"({"baudRate": 115200, "usbAutoEnable": true})");
    EXPECT_TRUE(host_.wait_log("connected to serial device <" + boot.path() + "> successfully!\n"));
    size_t before = events(6, boot.path()).size();
    // The same path again under another file and with the display name "Again": it refreshes the
    // existing entry with one more event 6 and no second connect.
    ports_.publish("1-again.json", port_json(boot.path(), kVid, 0x3017, kBoot, "5-1", "Again"));
    EXPECT_TRUE(host_.wait_log("<" + boot.path() + "> device onlined\n"));
    host_.settle();
    auto changes = events(6, boot.path());
    ASSERT_EQ(changes.size(), before + 1);
    EXPECT_EQ(changes.back()["displayName"].asString(), "Again");
    EXPECT_EQ(changes.back()["status"].asString(), "CONNECTING");
    EXPECT_EQ(log_count("connecting to serial device <" + boot.path() + ">...\n"), 1u);
    stop_download();
}

}  // namespace
