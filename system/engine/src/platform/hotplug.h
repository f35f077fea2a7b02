// A thread that follows serial port arrivals and removals: inotify on the
// virtual-port directory, or the udev netlink monitor for real ttys.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_scan.h"
#include "platform/unique_fd.h"

struct HotplugEvent {
    bool arrival = false;
    std::string path;       // the port's device node
    bool described = false; // virtual ports arrive with their description
    PlatformPort port;
};

// The ports a caller listed before the watch existed.
struct ListedPorts {
    std::vector<std::string> paths;  // one per listed port
    // True when `port` is listed port `i` as it was listed.
    std::function<bool(const PlatformPort& port, size_t i)> same;
};

class HotplugWatcher {
public:
    using Callback = std::function<void(const HotplugEvent&)>;

    HotplugWatcher() = default;
    HotplugWatcher(const HotplugWatcher&) = delete;
    HotplugWatcher& operator=(const HotplugWatcher&) = delete;
    ~HotplugWatcher() { stop(); }

    // Registers for notifications and starts the thread; false (with
    // `error` set to a log line) when registration fails. `listed` are the
    // ports the caller has taken already (the start's listing, made before
    // this watch existed). Once registered, the thread lists the ports again:
    // a listed port not found as it was listed is a removal, a port present
    // and not listed an arrival (removals first), and a change that both
    // this listing and a notification show is reported once. Loop thread.
    bool start(Callback cb, ListedPorts listed, std::string& error);
    // Ends the thread and waits for it; harmless when not started.
    void stop();

private:
    // What a file was when the watch's own listing read it: a notification
    // that finds it unchanged was queued for what that listing reported.
    struct FileStamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{}, ctime{};
        bool operator==(const FileStamp& o) const;
    };
    static bool stamp_of(const std::string& file, FileStamp& out);
    struct KnownFile {
        std::string path;  // the port it describes
        bool fromListing = false;
        FileStamp stamp;
    };

    void run_virtual();
    void run_udev();
    // The virtual-port files present now, as each reads, by file name.
    std::map<std::string, std::pair<KnownFile, PlatformPort>> scan_virtual();
    void list_virtual_again();
    void list_virtual_after_overflow();
    void list_sysfs_again();
    // Reports what `present` (as listed now) changed against the caller's list.
    void report_changes(const std::vector<PlatformPort>& present);
    void report(bool arrival, const PlatformPort& port);
    void on_virtual_file(const std::string& name, bool arrived);
    bool udev_event_is_listed(bool add, const std::string& path, uint64_t seqnum);

    // Set by start() on the loop thread before the thread runs; afterwards
    // the thread's alone (stop() clears them after joining it).
    Callback cb_;
    std::string dir_;
    UniqueFd wake_;     // eventfd that ends the thread
    UniqueFd inotify_;
    void* udev_ = nullptr;
    void* monitor_ = nullptr;
    ListedPorts listed_;
    std::map<std::string, KnownFile> files_;  // virtual-port file -> what it described
    // udev: the kernel's event number when the thread listed the ports
    // (events up to it are in that listing), and the ports that listing
    // reported, true for an arrival (their own event may still come, once).
    uint64_t listedSeqnum_ = 0;
    std::map<std::string, bool> settledByListing_;
    std::thread thread_;
};
