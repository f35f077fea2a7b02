// What a process and its threads use, read from the kernel while they run:
// CPU time, context switches, each thread's share, other processes' CPU and
// run-queue wait, and memory (the peak resident set, the anonymous part
// sampled on a thread of its own).
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The calling thread's CPU time, seconds.
inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The calling thread's context switches.
inline long thread_switches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

// The process's CPU time, user and system, seconds.
inline double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Context switches of every thread of the process: each is a thread that
// went to sleep waiting (voluntary) or was pushed off its core.
inline long context_switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

inline std::string read_small_file(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return text;
    char buf[2048];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// One thread's use so far: its name, nanoseconds on a CPU, context switches.
struct ThreadUse {
    std::string name;
    double cpu = 0;
    long switches = 0;
    long waits = 0;  // of those, the voluntary ones: the thread went to sleep
};

// Every thread of this process, by thread id.
inline std::map<long, ThreadUse> thread_uses() {
    std::map<long, ThreadUse> uses;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return uses;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        ThreadUse u;
        u.name = read_small_file(base + "/comm");
        while (!u.name.empty() && u.name.back() == '\n') u.name.pop_back();
        unsigned long long ns = 0;
        if (sscanf(read_small_file(base + "/schedstat").c_str(), "%llu", &ns) != 1) continue;
        u.cpu = double(ns) / 1e9;
        std::string status = read_small_file(base + "/status");
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            size_t at = status.find(std::string("\n") + key);
            long n = at == std::string::npos ? 0 : atol(status.c_str() + at + 1 + strlen(key));
            u.switches += n;
            if (key[0] == 'v') u.waits = n;
        }
        uses[atol(e->d_name)] = u;
    }
    closedir(dir);
    return uses;
}

// Other processes' use so far, summed: CPU and the time they waited on a run
// queue (ready but not running), in seconds, and their wake-ups (the times
// they went to sleep).
struct ProcessUse {
    double cpu = 0, wait = 0;
    long wakes = 0;
};

inline ProcessUse process_use(const std::vector<pid_t>& pids) {
    ProcessUse u;
    for (pid_t pid : pids) {
        unsigned long long run = 0, wait = 0;
        if (sscanf(read_small_file("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "%llu %llu", &run,
                   &wait) != 2)
            continue;
        u.cpu += double(run) / 1e9;
        u.wait += double(wait) / 1e9;
        std::string status = read_small_file("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos) u.wakes += atol(status.c_str() + at + 25);
    }
    return u;
}

// The process's peak resident set so far, KiB.
inline long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The process's anonymous memory now: the resident set without the files it
// maps (their pages are the page cache's, shared by all), KiB.
inline long anon_rss_kib() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "RssAnon: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

// Samples the anonymous memory every 20 ms, on a thread of the given name,
// until stopped; its peak.
class AnonPeak {
public:
    explicit AnonPeak(const char* threadName) : thread_([this, threadName] {
        pthread_setname_np(pthread_self(), threadName);
        std::unique_lock<std::mutex> lock(m_);
        do peak_ = std::max(peak_, anon_rss_kib());
        while (!cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; }));
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        cpu_ = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        switches_ = u.ru_nvcsw + u.ru_nivcsw;
    }) {}
    // CPU seconds and context switches of the sampling (not the measured work's), once stopped.
    double cpu() const { return cpu_; }
    long switches() const { return switches_; }
    long stop() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        return peak_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    long peak_ = 0;
    double cpu_ = 0;
    long switches_ = 0;
    std::thread thread_;
};

}  // namespace bench
