#include "platform/hotplug.h"

#include <dirent.h>
#include <libudev.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <vector>

#include "platform/fd_wait.h"
#include "platform/thread_name.h"

namespace {

udev* as_udev(void* p) { return static_cast<udev*>(p); }
udev_monitor* as_monitor(void* p) { return static_cast<udev_monitor*>(p); }

// Waits for the stop eventfd or `fd`; true when `fd` is readable.
bool wait_readable(int wake, int fd) {
    const int fds[2] = {wake, fd};
    for (;;) {
        FdReady ready[2];
        if (fd_wait_input(fds, ready, 2, -1) < 0 || ready[0] != FdReady::Nothing) return false;
        if (ready[1] == FdReady::Failed) return false;
        if (ready[1] == FdReady::Input) return true;
    }
}

}  // namespace

bool HotplugWatcher::FileStamp::operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

bool HotplugWatcher::start(Callback cb, ListedPorts listed, std::string& error) {
    stop();
    cb_ = std::move(cb);
    listed_ = std::move(listed);
    dir_ = platform_virtual_ports_dir();
    wake_ = wake_event_create();
    if (!wake_.valid()) {
        error = std::string("Failed to create the device monitor wake-up: ") + strerror(errno);
        return false;
    }
    if (!dir_.empty()) {
        inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!inotify_.valid() ||
            inotify_add_watch(inotify_.get(), dir_.c_str(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
            error = "Failed to watch the virtual port directory " + dir_ + ": " + strerror(errno);
            inotify_.reset();
            return false;
        }
        thread_ = std::thread([this] {
            platform_name_thread("kelvo-monitor");
            try {
                list_virtual_again();
            } catch (const std::exception&) {
                // the watch goes on with what it has
            }
            run_virtual();
        });
        return true;
    }
    udev_ = udev_new();
    if (udev_) {
        // Without a udev daemon only the kernel's own events arrive.
        const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
        monitor_ = udev_monitor_new_from_netlink(as_udev(udev_), source);
    }
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(as_monitor(monitor_), "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(as_monitor(monitor_)) < 0) {
        error = std::string("Failed to register the kelvo device notifications: ") + strerror(errno);
        if (monitor_) udev_monitor_unref(as_monitor(monitor_));
        if (udev_) udev_unref(as_udev(udev_));
        monitor_ = udev_ = nullptr;
        return false;
    }
    thread_ = std::thread([this] {
        platform_name_thread("kelvo-monitor");
        try {
            list_sysfs_again();
        } catch (const std::exception&) {
        }
        run_udev();
    });
    return true;
}

void HotplugWatcher::stop() {
    if (thread_.joinable()) {
        wake_event_signal(wake_.get());
        thread_.join();
    }
    if (monitor_) udev_monitor_unref(as_monitor(monitor_));
    if (udev_) udev_unref(as_udev(udev_));
    monitor_ = udev_ = nullptr;
    inotify_.reset();
    wake_.reset();
    files_.clear();
    listed_ = ListedPorts();
    settledByListing_.clear();
    listedSeqnum_ = 0;
}

bool HotplugWatcher::stamp_of(const std::string& file, FileStamp& out) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = st.st_size;
    out.mtime = st.st_mtim;
    out.ctime = st.st_ctim;
    return true;
}

void HotplugWatcher::report(bool arrival, const PlatformPort& port) {
    HotplugEvent ev;
    ev.arrival = arrival;
    ev.path = port.path;
    if (arrival) {
        ev.described = true;
        ev.port = port;
    }
    try {
        cb_(ev);
    } catch (const std::exception&) {
        // a notification that cannot be handled is dropped
    }
}

// The watch is registered: from here on every change is notified, so a
// listing now closes the gap since the caller's own.
void HotplugWatcher::report_changes(const std::vector<PlatformPort>& present) {
    std::vector<bool> found(listed_.paths.size(), false);
    std::vector<const PlatformPort*> arrived;
    for (const auto& p : present) {
        size_t i = 0;
        while (i < found.size() && (found[i] || !listed_.same || !listed_.same(p, i))) ++i;
        if (i < found.size())
            found[i] = true;
        else
            arrived.push_back(&p);
    }
    // Removals first: a port replaced at its location goes, then comes back.
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i]) continue;
        settledByListing_[listed_.paths[i]] = false;
        PlatformPort gone;
        gone.path = listed_.paths[i];
        report(false, gone);
    }
    for (const PlatformPort* p : arrived) {
        settledByListing_[p->path] = true;
        report(true, *p);
    }
}

std::map<std::string, std::pair<HotplugWatcher::KnownFile, PlatformPort>> HotplugWatcher::scan_virtual() {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
    }
    std::map<std::string, std::pair<KnownFile, PlatformPort>> found;
    for (const auto& n : names) {
        if (!platform_is_virtual_port_file(n)) continue;
        // Stamped before reading: a change made while it is read shows as a
        // change, and its notification is reported.
        KnownFile f;
        f.fromListing = true;
        PlatformPort p;
        if (!stamp_of(dir_ + "/" + n, f.stamp) || !platform_read_virtual_port(dir_ + "/" + n, p)) continue;
        f.path = p.path;
        found[n] = {f, p};
    }
    return found;
}

// Runs before the first notification is read.
void HotplugWatcher::list_virtual_again() {
    std::vector<PlatformPort> present;
    for (auto& [name, file] : scan_virtual()) {
        files_[name] = file.first;
        present.push_back(file.second);
    }
    report_changes(present);
}

// The kernel dropped notifications when its queue was full: the directory
// as it is now, against what was reported, stands in for them. A file that
// now describes another port is that port's removal and the other's arrival.
void HotplugWatcher::list_virtual_after_overflow() {
    printf("the notifications of the virtual port directory %s overflowed: its ports are listed again\n",
           dir_.c_str());
    auto now = scan_virtual();
    for (auto it = files_.begin(); it != files_.end(); ++it) {
        auto found = now.find(it->first);
        if (found != now.end() && found->second.first.path == it->second.path) continue;
        PlatformPort gone;
        gone.path = it->second.path;
        report(false, gone);
    }
    std::map<std::string, KnownFile> known;
    for (auto& [name, file] : now) {
        auto was = files_.find(name);
        if (was == files_.end() || was->second.path != file.first.path) report(true, file.second);
        known[name] = file.first;
    }
    files_ = std::move(known);
}

void HotplugWatcher::on_virtual_file(const std::string& name, bool arrived) {
    if (!platform_is_virtual_port_file(name)) return;
    const std::string file = dir_ + "/" + name;
    auto it = files_.find(name);
    // A notification queued before the watch's listing, for the file that
    // listing read (or for one it replaced), is in that listing already.
    if (it != files_.end() && it->second.fromListing) {
        FileStamp now;
        if (stamp_of(file, now) && now == it->second.stamp) return;
    }
    PlatformPort p;
    if (arrived) {
        if (!platform_read_virtual_port(file, p)) return;
        KnownFile f;
        f.path = p.path;
        files_[name] = f;
    } else {
        if (it == files_.end()) return;
        p.path = it->second.path;
        files_.erase(it);
    }
    report(arrived, p);
}

void HotplugWatcher::run_virtual() {
    alignas(inotify_event) char buf[8192];
    while (wait_readable(wake_.get(), inotify_.get())) {
        ssize_t n = read(inotify_.get(), buf, sizeof buf);
        if (n <= 0) continue;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            auto* e = reinterpret_cast<inotify_event*>(buf + off);
            off += sizeof(inotify_event) + e->len;
            if (off > n) continue;
            if (e->mask & IN_Q_OVERFLOW) {
                try {
                    list_virtual_after_overflow();
                } catch (const std::exception&) {
                    // the watch goes on with what it has
                }
                continue;
            }
            if (e->len == 0) continue;
            std::string name(e->name, strnlen(e->name, e->len));
            try {
                on_virtual_file(name, (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0);
            } catch (const std::exception&) {
                // a notification that cannot be handled is dropped
            }
        }
    }
}

// As for virtual ports, over sysfs; the kernel numbers its events, so the
// number read before listing tells which events that listing includes.
void HotplugWatcher::list_sysfs_again() {
    std::ifstream("/sys/kernel/uevent_seqnum") >> listedSeqnum_;
    report_changes(platform_list_ports());
}

// An event numbered up to the listing's number happened before it. A port
// that listing reported may see its own event once more (the change came
// while the listing ran); the opposite event is a change of its own.
// Unnumbered events are all reported.
bool HotplugWatcher::udev_event_is_listed(bool add, const std::string& path, uint64_t seqnum) {
    if (seqnum != 0 && seqnum <= listedSeqnum_) return true;
    auto it = settledByListing_.find(path);
    if (it == settledByListing_.end()) return false;
    const bool same = it->second == add;
    settledByListing_.erase(it);
    return same;
}

void HotplugWatcher::run_udev() {
    int fd = udev_monitor_get_fd(as_monitor(monitor_));
    while (wait_readable(wake_.get(), fd)) {
        udev_device* dev = udev_monitor_receive_device(as_monitor(monitor_));
        if (!dev) continue;
        const char* action = udev_device_get_action(dev);
        const char* node = udev_device_get_devnode(dev);
        const char* name = udev_device_get_sysname(dev);
        std::string path = node ? node : (name ? std::string("/dev/") + name : std::string());
        bool add = action && strcmp(action, "add") == 0;
        bool remove = action && strcmp(action, "remove") == 0;
        const uint64_t seqnum = udev_device_get_seqnum(dev);
        udev_device_unref(dev);
        if (path.empty() || (!add && !remove)) continue;
        if (udev_event_is_listed(add, path, seqnum)) continue;
        HotplugEvent ev;
        ev.arrival = add;
        ev.path = path;
        try {
            cb_(ev);
        } catch (const std::exception&) {
        }
    }
}
