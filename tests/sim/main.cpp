// kelvo-devsim: simulated boot-ROM devices on pseudo-terminals.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "sim_device.h"

using namespace devsim;

namespace {
// The handler touches nothing but this flag, which is a volatile sig_atomic_t as signal handlers
// require; the main loop checks it once per pass.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Creates `dir` and its missing parents, as mkdir -p does.
bool make_dirs(const std::string& dir) {
    // Walks each prefix that ends before a slash. The search starts at index 1, so a leading "/"
    // yields no empty prefix, and EEXIST on a prefix is expected. Example: "a/b/c" tries "a", then
    // "a/b", then "a/b/c".
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat st;
    // The final stat catches an existing non-directory, which mkdir also reports as EEXIST. errno
    // is set to ENOTDIR so the caller's message names the problem.
    if (stat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
}

int run(int argc, char** argv) {
    Config cfg;
    // Exits with status 2 for a bad command line and 1 for setup failures.
    if (!parse_config(argc, argv, cfg)) return 2;
    // The handler is installed without SA_RESTART, so SIGTERM or SIGINT also interrupts ppoll with
    // EINTR and the loop sees g_stop at once.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // record_dir is empty without --record and is then skipped.
    for (const std::string* dir : {&cfg.ports_dir, &cfg.record_dir}) {
        if (!dir->empty() && !make_dirs(*dir)) {
            fprintf(stderr, "kelvo-devsim: cannot create %s: %s\n", dir->c_str(), strerror(errno));
            return 1;
        }
    }

    std::vector<std::unique_ptr<SimDevice>> devices;
    for (int i = 0; i < cfg.count; ++i) {
        devices.push_back(std::make_unique<SimDevice>(cfg, i));
        if (!devices.back()->open()) {
            // If one device fails to open, the port files already published are removed before the
            // process exits.
            for (auto& d : devices) d->unpublish();
            return 1;
        }
    }
    std::vector<pollfd> fds;
    std::vector<SimDevice*> owners;
    bool all_done_seen = false;
    auto linger_until = SimDevice::Clock::now();
    // Each pass ticks every device, collects the earliest wake time and one pollfd per open
    // terminal, then waits in ppoll until a descriptor is ready or that time comes. The wait is
    // never longer than 200 ms.
    while (!g_stop) {
        fds.clear();
        owners.clear();
        auto now = SimDevice::Clock::now();
        auto wake = now + std::chrono::milliseconds(200);
        bool all_done = true;
        for (auto& d : devices) {
            d->on_tick();
            if (!d->finished()) all_done = false;
            wake = std::min(wake, d->next_wake());
            // Vanished or rebooted devices have no descriptor but are still ticked and counted
            // toward all_done.
            if (d->fd() < 0) continue;
            short ev = 0;
            if (d->wants_read()) ev |= POLLIN;
            if (d->wants_write()) ev |= POLLOUT;
            fds.push_back({d->fd(), ev, 0});
            owners.push_back(d.get());
        }
        if (cfg.exit_when_done && all_done) {
            // A moment for the host to read the last replies before the
            // terminals close.
            if (!all_done_seen) {
                all_done_seen = true;
                linger_until = now + std::chrono::milliseconds(300);
            } else if (now >= linger_until) {
                break;
            }
            wake = std::min(wake, now + std::chrono::milliseconds(50));
        }
        // To the microsecond: a throttled line's next piece is due within a
        // millisecond or so.
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - SimDevice::Clock::now());
        if (left.count() < 0) left = left.zero();
        timespec timeout{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
        int n = ppoll(fds.data(), fds.size(), &timeout, nullptr);
        // On a timeout or EINTR the loop goes round and ticks again.
        if (n <= 0) continue;
        // owners[i] is the device behind fds[i], and both vectors are rebuilt on every pass.
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) owners[i]->on_readable();
            if (fds[i].revents & POLLOUT) owners[i]->on_writable();
        }
    }
    int rc = 0;
    // On exit every port file is removed and, with --record, each device writes its record. A
    // failure is reported, but the remaining devices are still written.
    for (auto& d : devices) {
        d->unpublish();
        std::string why;
        if (!cfg.record_dir.empty() && !d->write_record(cfg.record_dir, why)) {
            fprintf(stderr, "kelvo-devsim: cannot write the record into %s: %s\n", cfg.record_dir.c_str(),
                    why.c_str());
            rc = 1;
        }
    }
    return rc;
}
}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "kelvo-devsim: %s\n", e.what());
        return 1;
    }
}
