// Many devices at once through the engine: N simulated devices (a given line
// rate each) get one image; per-device status and bytes verified on the
// device's flash, the aggregate speed-up against one device alone, a device's
// share of its line, and the host process's CPU time and context switches
// (also per data packet) and peak memory. The simulators run as processes of
// their own, so the figures are the engine's.
//
// Two kinds of link: "usb" devices have the boot ROM's identity and are
// enabled automatically, their image data goes unacknowledged in raw windows;
// "uart" devices are USB-serial adapters (another identity), enabled by path,
// and every packet waits for its acknowledgement. Which kind was measured is
// read back from what the devices received.
//
// The CPU and context switches per data packet are taken over the data phase
// (from the first device's "Sending" line to the last one's "OKAY"): without
// the engine's start, the package's opening and the handshakes, and without
// the bench's own work (its event callback and its memory sampling). The
// simulators' own CPU and their wait on the run queues over the pass are
// given beside it: a figure that is the simulators', not the engine's. With
// acked links the pty floor (pty_floor.h) runs first: what one packet costs
// on this machine without an engine, the figure every acked one is read
// against.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include <json/json.h>

#include "engine_host.h"
#include "fleet.h"
#include "pty_floor.h"
#include "sim_host.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int count = 32;
    uint64_t rate = 300000;
    size_t imageSize = 4u << 20;
    uint64_t maxDownloadSize = 16u << 20;
    int perProcess = 8;
    int timeoutS = 600;
    bool baseline = true;
    bool floorOnly = false;
    std::string transport = "usb";
    std::vector<std::string> before;  // other builds of libkelvo.so, run first
};

const char kUsage[] =
    "usage: devices [--count N] [--rate B/S] [--image-size BYTES] [--max-download-size BYTES]\n"
    "               [--per-process K] [--timeout S] [--transport usb|uart]\n"
    "               [--before LIBKELVO]... [--no-baseline] [--floor] [--help]\n"
    "\n"
    "N simulated devices (default 32) at B/S bytes a second each (300000; 0: unthrottled) get\n"
    "an image of BYTES (4 MiB) through the engine; K devices per simulator process (8).\n"
    "--transport usb: boot-ROM devices, image data in unacknowledged windows (default);\n"
    "--transport uart: USB-serial adapters (vid 0x1A86, pid 0x7523) enabled by path, every\n"
    "packet acknowledged; the pty floor runs first (a packet and its reply through a raw\n"
    "pseudo-terminal at the same line rate, no engine: what this machine allows). --floor\n"
    "runs the floor alone. --before runs another build of libkelvo.so first (repeatable) and\n"
    "prints them side by side; --no-baseline skips the one-device pass. CPU and context\n"
    "switches per packet are the data phase's (first \"Sending\" to last \"OKAY\"), without\n"
    "the bench's own. The simulators' CPU and their wait on run queues over each pass are\n"
    "printed too (KELVO_DEVSIM picks the simulator binary). Exit 0 when every device of the\n"
    "last engine SUCCEEDED with its bytes in place; a failed pass keeps the simulators' records.\n";

// The simulator's packets carry 1024 data bytes (its default packet size).
constexpr double kPacketData = 1024;

// A USB-serial adapter's identity: not the boot ROM's, so its link is acked.
const char kUartVid[] = "0x1A86";
const char kUartPid[] = "0x7523";

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Context switches of every thread of the process: each is a thread that
// went to sleep waiting (voluntary) or was pushed off its core.
long context_switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

std::string read_small_file(const std::string& path) {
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

std::map<long, ThreadUse> thread_uses() {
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

// A simulator process's use so far: CPU and the time it waited on a run
// queue (ready but not running), in seconds, and its wake-ups (the times it
// went to sleep); the sum over processes.
struct SimUse {
    double cpu = 0, wait = 0;
    long wakes = 0;
};

SimUse sim_use(const std::vector<pid_t>& pids) {
    SimUse u;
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

// The bench's own sampling thread; its use is not the engine's.
const char kSamplerName[] = "bench-sampler";

// The process at one moment: its CPU and context switches, the part of them
// that was the bench's own event callback, and every thread's.
struct Snapshot {
    bool taken = false;
    std::chrono::steady_clock::time_point at;
    double cpu = 0;
    long switches = 0;
    double callbackCpu = 0;
    std::map<long, ThreadUse> threads;
};

struct DeviceEnd {
    std::string status;
    double seconds = 0;
    double running = -1;  // when its script started
};

// What the engine reported, filled on its loop thread.
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point start;
    std::map<std::string, DeviceEnd> ends;  // by location
    std::map<std::string, double> running;
    std::map<std::string, bool> sending;  // by log prefix: the next OKAY ends a send
    double sendSeconds = 0;                // summed times of the sends, as the log gives them
    std::vector<std::string> errors;        // log lines that name a failure (the first few)
    std::vector<std::string> arrived;       // paths of new devices, to enable by path
    std::map<std::string, std::string> identity;  // "vid:pid" by location
    bool initialized = false, stopped = false;
    // The data phase: from the first "Sending" line to the last "OKAY" that
    // ends one, and the CPU the callback itself took so far.
    Snapshot phaseStart, phaseEnd;
    double callbackCpu = 0;

    // Under the lock; `callStart` is the callback's CPU clock at its entry.
    void snapshot(Snapshot& s, double callStart) {
        s.at = std::chrono::steady_clock::now();
        s.cpu = cpu_seconds();
        s.switches = context_switches();
        s.callbackCpu = callbackCpu + (thread_cpu_seconds() - callStart);
        s.threads = thread_uses();
        s.taken = true;
    }

    static void on_event(const char* text, void* user) {
        double callStart = thread_cpu_seconds();
        auto* self = static_cast<Outcome*>(user);
        std::lock_guard<std::mutex> lock(self->m);
        self->take(text, callStart);
        self->callbackCpu += thread_cpu_seconds() - callStart;
        self->cv.notify_all();
    }

    void take(const char* text, double callStart) {
        Outcome* self = this;
        Json::Value v;
        if (!Json::Reader().parse(text, v) || !v.isObject()) return;
        int event = v["event"].asInt();
        if (event == 1) self->initialized = true;
        if (event == 3) self->stopped = true;
        if (event == 0) {
            std::string line = v["message"].asString();
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            size_t gt = line.find("> ");
            std::string who = gt == std::string::npos ? "" : line.substr(0, gt);
            double took = 0;
            if (line.find("> Sending ") != std::string::npos) {
                self->sending[who] = true;
                if (!self->phaseStart.taken) snapshot(self->phaseStart, callStart);
            } else if (self->sending[who] && sscanf(line.c_str() + (gt == std::string::npos ? 0 : gt + 2),
                                                    "OKAY [ %lfs]", &took) == 1) {
                self->sendSeconds += took;
                self->sending[who] = false;
                snapshot(self->phaseEnd, callStart);
            }
            if (self->errors.size() < 40 && (line.find("error") != std::string::npos ||
                                              line.find("FAILED") != std::string::npos))
                self->errors.push_back(line);
        }
        if (event == 5) {
            self->arrived.push_back(v["path"].asString());
            char id[32];
            snprintf(id, sizeof id, "0x%04X:0x%04X", v["vendorId"].asUInt() & 0xFFFF, v["productId"].asUInt() & 0xFFFF);
            self->identity[v["locationInfo"].asString()] = id;
        }
        if (event == 6) {
            std::string st = v["status"].asString();
            std::string loc = v["locationInfo"].asString();
            double now = std::chrono::duration<double>(Clock::now() - self->start).count();
            if (st == "RUNNING" && !self->running.count(loc)) self->running[loc] = now;
            if ((st == "SUCCEEDED" || st == "FAILED") && !self->ends.count(loc)) {
                auto c = self->running.find(loc);
                self->ends[loc] = {st, now, c == self->running.end() ? -1 : c->second};
            }
        }
    }
};

// The data phase's use: the process's less the bench's own (the callback,
// the sampler), in total and per thread name (threads alive at both ends).
struct PhaseUse {
    double seconds = 0, cpu = 0;
    long switches = 0;
    struct Named {
        int threads = 0;
        double cpu = 0;
        long switches = 0, waits = 0;
    };
    std::map<std::string, Named> byName;
};

PhaseUse phase_use(const Snapshot& a, const Snapshot& b) {
    PhaseUse p;
    p.seconds = std::chrono::duration<double>(b.at - a.at).count();
    p.cpu = b.cpu - a.cpu - (b.callbackCpu - a.callbackCpu);
    p.switches = b.switches - a.switches;
    for (const auto& [tid, end] : b.threads) {
        auto it = a.threads.find(tid);
        if (it == a.threads.end()) continue;
        double cpu = end.cpu - it->second.cpu;
        long switches = end.switches - it->second.switches;
        long waits = end.waits - it->second.waits;
        if (end.name == kSamplerName) {
            p.cpu -= cpu;
            p.switches -= switches;
            continue;
        }
        PhaseUse::Named& n = p.byName[end.name];
        ++n.threads;
        n.cpu += cpu;
        n.switches += switches;
        n.waits += waits;
    }
    // The callback runs on the engine's loop thread.
    auto loop = p.byName.find("kelvo-loop");
    if (loop != p.byName.end()) loop->second.cpu -= b.callbackCpu - a.callbackCpu;
    return p;
}

// What a device received, from its simulator's record: data packets that
// waited for an acknowledgement, packets sent without one, raw windows.
struct Wire {
    uint64_t acked = 0, unacked = 0, windows = 0;
};

Wire wire_of(const std::string& recordFile) {
    Wire w;
    for (const Json::Value& line : devsim::read_json_lines(recordFile)) {
        std::string kind = line["kind"].asString();
        if (kind == "window" && line["size"].asUInt64() > 0) ++w.windows;
        // Fastboot data packets (id 3) that carry data, first sends only.
        if (kind != "packet" || line["id"].asInt() != 3 || line["retransmission"].asBool() ||
            line.isMember("command") || line["length"].asUInt64() == 0)
            continue;
        if (line["flags"].asUInt() & 0x80)
            ++w.unacked;
        else
            ++w.acked;
    }
    return w;
}

// The target the engine gave the device's script follows from the wire: a
// "usb:" target sends image data without acknowledgement, a "uart:" one
// waits for every packet.
std::string target_kind(const Wire& w) {
    if (w.windows || w.unacked) return "usb:udp:";
    if (w.acked) return "uart:udp:";
    return "?";
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The process's anonymous memory now: the resident set without the image
// file that each download thread maps (the page cache, shared by all).
long anon_rss_kib() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "RssAnon: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

// Samples the anonymous memory until stopped; its peak.
class AnonPeak {
public:
    AnonPeak() : thread_([this] {
        pthread_setname_np(pthread_self(), kSamplerName);
        std::unique_lock<std::mutex> lock(m_);
        do peak_ = std::max(peak_, anon_rss_kib());
        while (!cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; }));
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        cpu_ = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        switches_ = u.ru_nvcsw + u.ru_nivcsw;
    }) {}
    // CPU seconds and context switches of the sampling (not the engine's), once stopped.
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

// One pass in this (child) process; its result as one JSON text.
Json::Value run_pass(const Options& o, int count, const std::string& package) {
    Json::Value r;
    // The engine first: a library that does not load leaves no simulator behind.
    EngineHost& host = EngineHost::instance();
    fleet::Fleet sims;
    bool uart = o.transport == "uart";
    std::string flash = "external:" + std::to_string(fleet::flash_size_for(o.imageSize));
    std::vector<std::string> args = {"--line-rate",         std::to_string(o.rate),
                                     "--flash",             flash,
                                     "--max-download-size", std::to_string(o.maxDownloadSize),
                                     "--transport",         o.transport};
    if (uart) args.insert(args.end(), {"--vid", kUartVid, "--pid", kUartPid, "--description", "USB Serial"});
    if (!sims.start(count, o.perProcess, args)) {
        r["error"] = "cannot start the simulators";
        return r;
    }
    setenv("KELVO_VIRTUAL_PORTS", sims.ports_dir().c_str(), 1);
    SimUse sims0 = sim_use(sims.pids());
    static Outcome out;
    host.engine_init();
    host.register_cb(&Outcome::on_event, &out);

    AnonPeak anon;
    double cpu0 = cpu_seconds();
    long switches0 = context_switches();
    out.start = Clock::now();
    Json::Value init;
    init["path"] = package;
    host.download_init(Json::FastWriter().write(init).c_str());
    std::unique_lock<std::mutex> lock(out.m);
    out.cv.wait_for(lock, std::chrono::seconds(30), [] { return out.initialized; });
    lock.unlock();
    host.download_start(uart ? R"({"baudRate": 921600, "usbAutoEnable": false})"
                             : R"({"baudRate": 921600, "usbAutoEnable": true})");
    lock.lock();
    auto deadline = Clock::now() + std::chrono::seconds(o.timeoutS);
    while (int(out.ends.size()) < count && Clock::now() < deadline) {
        // Adapters are enabled by path as they arrive (outside the callback).
        std::vector<std::string> arrived;
        arrived.swap(out.arrived);
        if (uart && !arrived.empty()) {
            lock.unlock();
            for (const std::string& path : arrived) {
                Json::Value which;
                which["path"] = path;
                host.enable_device(Json::FastWriter().write(which).c_str());
            }
            lock.lock();
            continue;
        }
        out.cv.wait_until(lock, deadline,
                          [&] { return int(out.ends.size()) >= count || (uart && !out.arrived.empty()); });
    }
    double wall = std::chrono::duration<double>(Clock::now() - out.start).count();
    SimUse sims1 = sim_use(sims.pids());
    r["simProcesses"] = int(sims.pids().size());
    r["simCpu"] = sims1.cpu - sims0.cpu;
    r["simWait"] = sims1.wait - sims0.wait;
    r["simWakes"] = Json::Int64(sims1.wakes - sims0.wakes);
    if (out.phaseStart.taken && out.phaseEnd.taken) {
        PhaseUse use = phase_use(out.phaseStart, out.phaseEnd);
        r["phaseSeconds"] = use.seconds;
        r["phaseCpu"] = use.cpu;
        r["phaseSwitches"] = Json::Int64(use.switches);
        for (const auto& [name, n] : use.byName) {
            Json::Value t;
            t["name"] = name;
            t["threads"] = n.threads;
            t["cpu"] = n.cpu;
            t["switches"] = Json::Int64(n.switches);
            t["waits"] = Json::Int64(n.waits);
            r["phaseThreads"].append(t);
        }
    }
    long rss = peak_rss_kib();
    long anonPeak = anon.stop();
    double cpu = cpu_seconds() - cpu0 - anon.cpu();
    long switches = context_switches() - switches0 - anon.switches();
    std::map<std::string, DeviceEnd> ends = out.ends;
    std::map<std::string, std::string> identity = out.identity;
    std::vector<std::string> errors = out.errors;
    double sendSeconds = out.sendSeconds;
    lock.unlock();

    host.download_stop();
    lock.lock();
    out.cv.wait_for(lock, std::chrono::seconds(30), [] { return out.stopped; });
    lock.unlock();
    host.unregister_cb();
    sims.stop();

    std::string image = fleet::image_pattern(o.imageSize, 1);
    bool allGood = true;
    Wire total;
    for (int i = 0; i < count; ++i) {
        Json::Value d;
        d["location"] = sims.location(i);
        auto it = ends.find(sims.location(i));
        d["status"] = it == ends.end() ? "(none)" : it->second.status;
        d["seconds"] = it == ends.end() ? wall : it->second.seconds;
        d["running"] = it == ends.end() ? -1 : it->second.running;
        d["verified"] = Json::UInt64(sims.verified_bytes(i, image));
        d["identity"] = identity[sims.location(i)];
        Wire w = wire_of(sims.record_dir(i / o.perProcess) + "/device-" + std::to_string(i % o.perProcess) + ".jsonl");
        d["target"] = target_kind(w);
        total.acked += w.acked;
        total.unacked += w.unacked;
        total.windows += w.windows;
        allGood = allGood && d["status"].asString() == "SUCCEEDED" && d["verified"].asUInt64() == image.size();
        r["devices"].append(d);
    }
    if (!allGood) {
        sims.keep();
        r["kept"] = sims.root();
    }
    for (const auto& e : errors) r["errors"].append(e);
    r["wall"] = wall;
    r["sendSeconds"] = sendSeconds;
    r["cpu"] = cpu;
    r["switches"] = Json::Int64(switches);
    r["ackedPackets"] = Json::UInt64(total.acked);
    r["unackedPackets"] = Json::UInt64(total.unacked);
    r["windows"] = Json::UInt64(total.windows);
    r["peakRssKiB"] = Json::Int64(rss);
    r["peakAnonKiB"] = Json::Int64(anonPeak);
    return r;
}

// Runs `fn` in a child process and reads the JSON text it writes to a pipe.
template <typename F>
Json::Value in_child(F fn) {
    int fds[2];
    // Not inherited by the simulators the child starts: they outlive a child
    // that dies and would keep the pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0) return Json::Value();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text = Json::FastWriter().write(fn());
        for (size_t off = 0; off < text.size();) {
            ssize_t n = write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        close(fds[1]);
        _exit(0);  // the engine's threads are left behind with the process
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// A pass's figures; a negative one was not measured (printed "-").
struct Summary {
    int succeeded = 0, verified = 0;
    double bytes = 0, wall = 0, cpu = 0, rssMB = 0;
    double linked = 0;  // summed seconds from running to the end, devices that verified
    double sending = 0; // summed seconds of the sends the log reports
    double switches = 0;
    double packets = 0;  // data packets of the verified bytes
    double rate = 0;     // line rate of a device, B/s
    double simCpu = -1, simWait = -1;  // the simulators' CPU and run-queue wait over the pass, s
    std::string target;  // as measured on the wire, "mixed" when devices differ
    bool ran = false;
    bool floor = false;  // the pty floor: no engine, no devices
    // Derived, as the table shows them.
    double phaseCpuUs = -1, phaseSwitches = -1, phaseCore = -1;  // data phase, per packet; % of one core
    double wholeCpuUs = -1, wholeSwitches = -1;                  // whole run, per packet
    double shareRunning = -1, shareSending = -1;                 // % of the line
    double dataRate = -1;                                        // MB/s
};

// Bytes a second of one device from its script's start to its end.
double linked_rate(const Summary& s) { return s.linked > 0 ? s.bytes / s.linked / 1e6 : 0; }
// Bytes a second of one device while the log says it sends.
double send_rate(const Summary& s) { return s.sending > 0 ? s.bytes / s.sending / 1e6 : 0; }
// A device's data rate as a share of its line, in percent.
double line_share(const Summary& s, double mbps) { return s.rate > 0 ? 100 * mbps * 1e6 / s.rate : -1; }

Summary report(const std::string& title, int count, const Json::Value& r, bool perDevice, double rate) {
    Summary s;
    s.rate = rate;
    printf("\n%s: %d device%s\n", title.c_str(), count, count == 1 ? "" : "s");
    if (!r.isObject() || r.isMember("error")) {
        printf("  pass failed: %s\n", r.isObject() ? r["error"].asString().c_str() : "no result");
        return s;
    }
    if (perDevice)
        printf("  %-10s %-10s %8s %10s %-13s %s\n", "location", "status", "seconds", "verified", "identity",
               "target");
    for (const auto& d : r["devices"]) {
        bool ok = d["status"].asString() == "SUCCEEDED";
        s.succeeded += ok;
        s.verified += d["verified"].asUInt64() > 0;
        s.bytes += double(d["verified"].asUInt64());
        if (d["verified"].asUInt64() > 0 && d["running"].asDouble() >= 0)
            s.linked += d["seconds"].asDouble() - d["running"].asDouble();
        std::string target = d["target"].asString();
        s.target = s.target.empty() || s.target == target ? target : "mixed";
        if (perDevice)
            printf("  %-10s %-10s %8.1f %10llu %-13s %s\n", d["location"].asCString(), d["status"].asCString(),
                   d["seconds"].asDouble(), static_cast<unsigned long long>(d["verified"].asUInt64()),
                   d["identity"].asCString(), target.c_str());
    }
    s.ran = true;
    s.wall = r["wall"].asDouble();
    double cpu = s.cpu = r["cpu"].asDouble();
    s.rssMB = double(r["peakRssKiB"].asInt64()) / 1024.0;
    s.sending = r["sendSeconds"].asDouble();
    s.switches = double(r["switches"].asInt64());
    s.packets = s.bytes / kPacketData;
    printf("  SUCCEEDED %d of %d, bytes verified on %d of %d (%.0f bytes)\n", s.succeeded, count, s.verified, count,
           s.bytes);
    printf("  target %s (measured on the wire: %llu acked data packets, %llu unacked, %llu windows)\n",
           s.target.c_str(), static_cast<unsigned long long>(r["ackedPackets"].asUInt64()),
           static_cast<unsigned long long>(r["unackedPackets"].asUInt64()),
           static_cast<unsigned long long>(r["windows"].asUInt64()));
    printf("  wall %.1f s, aggregate %.0f B/s, host CPU %.2f s = %.1f %% of one core (whole run)\n", s.wall,
           s.bytes / s.wall, cpu, 100.0 * cpu / s.wall);
    if (s.bytes > 0) {
        s.dataRate = s.bytes / s.wall / 1e6;
        s.wholeCpuUs = s.cpu * 1e6 / s.packets;
        s.wholeSwitches = s.switches / s.packets;
        s.shareRunning = line_share(s, linked_rate(s));
        s.shareSending = line_share(s, send_rate(s));
        printf("  whole run: host CPU per %.0f-byte data packet %.1f us, context switches per packet %.2f, data rate "
               "%.2f MB/s\n",
               kPacketData, s.wholeCpuUs, s.wholeSwitches, s.dataRate);
        if (r.isMember("phaseCpu")) {
            double seconds = r["phaseSeconds"].asDouble();
            s.phaseCpuUs = r["phaseCpu"].asDouble() * 1e6 / s.packets;
            s.phaseSwitches = double(r["phaseSwitches"].asInt64()) / s.packets;
            s.phaseCore = seconds > 0 ? 100 * r["phaseCpu"].asDouble() / seconds : -1;
            printf("  data phase (%.1f s): engine CPU per data packet %.1f us, context switches per packet %.2f, "
                   "%.1f %% of one core\n",
                   seconds, s.phaseCpuUs, s.phaseSwitches, s.phaseCore);
            printf("    %-16s %-4s %13s %20s %17s\n", "thread", "", "CPU/packet", "switches/packet",
                   "(voluntary)/s");
            double namedCpu = 0, namedSwitches = 0;
            for (const auto& t : r["phaseThreads"]) {
                double c = t["cpu"].asDouble(), sw = double(t["switches"].asInt64()), w = double(t["waits"].asInt64());
                namedCpu += c;
                namedSwitches += sw;
                if (c * 1e6 / s.packets < 0.05 && sw / s.packets < 0.005) continue;
                printf("    %-16s x%-3d %10.1f us %9.2f (%5.2f) %17.1f\n", t["name"].asCString(), t["threads"].asInt(),
                       c * 1e6 / s.packets, sw / s.packets, w / s.packets, seconds > 0 ? w / seconds : 0.0);
            }
            // Threads that began or ended within the phase (a device's
            // download thread ends with its list) are only in the total.
            double restCpu = r["phaseCpu"].asDouble() - namedCpu;
            double restSwitches = double(r["phaseSwitches"].asInt64()) - namedSwitches;
            if (restCpu * 1e6 / s.packets >= 0.05 || restSwitches / s.packets >= 0.005)
                printf("    %-21s %10.1f us %9.2f\n", "not alive throughout", restCpu * 1e6 / s.packets,
                       restSwitches / s.packets);
        }
        printf("  a device %.2f MB/s once running (%.1f %% of its line), %.2f MB/s while sending (%.1f %%)\n",
               linked_rate(s), s.shareRunning, send_rate(s), s.shareSending);
    }
    if (r.isMember("simCpu")) {
        s.simCpu = r["simCpu"].asDouble();
        s.simWait = r["simWait"].asDouble();
        int processes = r["simProcesses"].asInt();
        printf("  simulators (%d processes, not the engine): CPU %.1f s = %.1f %% of one core, %.1f s waiting on run "
               "queues, %.0f wake-ups a second each\n",
               processes, s.simCpu, s.wall > 0 ? 100 * s.simCpu / s.wall : 0.0, s.simWait,
               s.wall > 0 && processes > 0 ? double(r["simWakes"].asInt64()) / s.wall / processes : 0.0);
    }
    printf("  host peak memory %.1f MB resident, %.1f MB anonymous (without the mapped image file)\n",
           double(r["peakRssKiB"].asInt64()) / 1024.0, double(r["peakAnonKiB"].asInt64()) / 1024.0);
    if (s.succeeded < count)
        for (const auto& e : r["errors"]) printf("  log: %s\n", e.asCString());
    if (r.isMember("kept")) printf("  the simulators' ports and records are kept in %s\n", r["kept"].asCString());
    return s;
}

// The pty floor as a column of the tables.
Summary floor_summary(const bench::FloorResult& f, double rate) {
    Summary s;
    s.rate = rate;
    s.target = "(no engine)";
    s.floor = true;
    s.ran = f.error.empty();
    if (!s.ran) return s;
    s.wall = f.wall;
    s.phaseCpuUs = s.wholeCpuUs = f.cpuUs;
    s.phaseSwitches = s.wholeSwitches = f.switches;
    s.phaseCore = f.wall > 0 ? 100 * f.cpuUs * 1e-6 * double(f.roundTrips) / f.wall : -1;
    if (rate > 0) s.shareRunning = s.shareSending = f.share;
    s.dataRate = f.wall > 0 ? kPacketData * double(f.roundTrips) / f.wall / 1e6 : -1;
    return s;
}

bool parse_options(int argc, char** argv, Options& o, bool& help) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](unsigned long long& v) {
            if (i + 1 >= argc) return false;
            char* end = nullptr;
            v = strtoull(argv[++i], &end, 0);
            return end && *end == 0;
        };
        unsigned long long v = 0;
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--no-baseline") {
            o.baseline = false;
        } else if (a == "--count" && next(v) && v >= 1 && v <= 1024) {
            o.count = int(v);
        } else if (a == "--rate" && next(v)) {
            o.rate = v;
        } else if (a == "--image-size" && next(v) && v >= 4096 && v <= (1ull << 30)) {
            o.imageSize = size_t(v);
        } else if (a == "--max-download-size" && next(v) && v >= 4096 && v <= 0xFFFFFFFFull) {
            o.maxDownloadSize = v;
        } else if (a == "--per-process" && next(v) && v >= 1) {
            o.perProcess = int(v);
        } else if (a == "--timeout" && next(v) && v >= 1) {
            o.timeoutS = int(v);
        } else if (a == "--transport" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "usb" || std::string(argv[i + 1]) == "uart")) {
            o.transport = argv[++i];
        } else if (a == "--floor") {
            o.floorOnly = true;
        } else if (a == "--before" && i + 1 < argc && access(argv[i + 1], R_OK) == 0) {
            o.before.push_back(argv[++i]);
        } else {
            fputs(kUsage, stderr);
            return false;
        }
    }
    return true;
}

// Loads the engine library as a pass would, in a child; the loader's message
// when it fails, empty when it loads.
std::string load_error(const std::string& lib) {
    Json::Value v = in_child([&] {
        void* h = dlopen(lib.empty() ? "libkelvo.so" : lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h) return Json::Value("");
        const char* e = dlerror();
        return Json::Value(e ? e : "unknown error");
    });
    return v.isString() ? v.asString() : "the loading process ended without an answer";
}

// Roughly how long the passes take: the image over the line at the share a
// link reaches, and some seconds of start and stop around each pass.
double estimated_seconds(const Options& o, int engines) {
    double share = o.transport == "uart" ? 0.9 : 0.95;
    double transfer = o.rate > 0 ? double(o.imageSize) / (double(o.rate) * share) : double(o.imageSize) / 20e6;
    int passes = (o.baseline && o.count > 1) ? 2 : 1;
    return engines * passes * (transfer + 4);
}

// The floor's round trips: the image's packets, at most 8 s of them.
long floor_round_trips(const Options& o) {
    long packets = long(double(o.imageSize) / kPacketData);
    if (o.rate == 0) return packets;
    return std::max(1L, std::min(packets, long(8.0 * double(o.rate) / double(bench::kFloorPacketBytes))));
}

double floor_seconds(const Options& o) {
    return o.rate ? double(floor_round_trips(o)) * double(bench::kFloorPacketBytes) / (0.9 * double(o.rate)) : 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool help = false;
    if (!parse_options(argc, argv, o, help)) return 2;
    if (help) {
        fputs(kUsage, stdout);
        return 0;
    }
    bool floor = o.floorOnly || o.transport == "uart";
    // The other builds first, then this build's engine.
    std::vector<std::string> engines;
    if (!o.floorOnly) {
        engines = o.before;
        engines.push_back("");
    }
    for (const std::string& lib : engines) {
        std::string error = load_error(lib);
        if (!error.empty()) {
            fprintf(stderr, "cannot load the engine library %s: %s\n", lib.empty() ? "libkelvo.so" : lib.c_str(),
                    error.c_str());
            return 1;
        }
    }
    std::string dir = devsim::make_temp_dir("bench-devices");
    std::string package = dir + "/image.zip";
    Json::Value written = in_child([&] {
        return Json::Value(fleet::write_image_package(package, fleet::image_pattern(o.imageSize, 1)));
    });
    if (!written.asBool()) {
        fprintf(stderr, "cannot write the package\n");
        return 1;
    }
    printf("image %zu bytes, piece limit %llu, %llu B/s per device, %d devices per simulator process, %s links\n",
           o.imageSize, static_cast<unsigned long long>(o.maxDownloadSize),
           static_cast<unsigned long long>(o.rate), o.perProcess, o.transport.c_str());
    const char* sim = getenv("KELVO_DEVSIM");
    printf("simulator %s\n", sim && *sim ? sim : KELVO_DEVSIM_PATH);
    printf("this takes about %.0f s (up to %d s a pass when devices do not finish)\n",
           estimated_seconds(o, int(engines.size())) + (floor ? floor_seconds(o) : 0), o.timeoutS);
    fflush(stdout);

    struct Run {
        std::string name;
        Summary one, all;
    };
    std::vector<Run> runs;
    if (floor) {
        long trips = floor_round_trips(o);
        Json::Value v = in_child([&] {
            bench::FloorResult f = bench::run_pty_floor(o.rate, trips);
            Json::Value r;
            r["error"] = f.error;
            r["roundTrips"] = Json::Int64(f.roundTrips);
            r["wall"] = f.wall;
            r["cpuUs"] = f.cpuUs;
            r["switches"] = f.switches;
            r["share"] = f.share;
            return r;
        });
        bench::FloorResult f;
        f.error = v.isObject() ? v["error"].asString() : "no result";
        f.roundTrips = long(v["roundTrips"].asInt64());
        f.wall = v["wall"].asDouble();
        f.cpuUs = v["cpuUs"].asDouble();
        f.switches = v["switches"].asDouble();
        f.share = v["share"].asDouble();
        printf("\n== pty floor: %ld round trips of a %zu-byte packet and a %zu-byte reply through a raw "
               "pseudo-terminal, no engine\n",
               trips, bench::kFloorPacketBytes, bench::kFloorReplyBytes);
        if (!f.error.empty())
            printf("  floor failed: %s\n", f.error.c_str());
        else
            printf("  host CPU per round trip %.1f us, context switches per round trip %.2f, %.1f %% of the line "
                   "(%.1f %% at most)\n",
                   f.cpuUs, f.switches, f.share, 100 * kPacketData / double(bench::kFloorPacketBytes));
        Run run;
        run.name = "pty floor";
        run.one = run.all = floor_summary(f, double(o.rate));
        runs.push_back(run);
    }
    int before = 0;
    for (const std::string& lib : engines) {
        Run run;
        run.name = lib.empty() ? "this build" : "before " + std::to_string(++before);
        printf("\n== engine: %s%s\n", run.name.c_str(), lib.empty() ? "" : (" (" + lib + ")").c_str());
        auto pass = [&](int count) {
            return in_child([&] {
                if (!lib.empty()) setenv("KELVO_ENGINE_LIBRARY", lib.c_str(), 1);
                return run_pass(o, count, package);
            });
        };
        if (o.baseline && o.count > 1) run.one = report("one device", 1, pass(1), false, double(o.rate));
        run.all = report("all devices", o.count, pass(o.count), true, double(o.rate));
        if (run.one.verified == 1 && run.all.wall > 0)
            printf("\naggregate speed-up %.1fx one device (%.1f s alone)\n",
                   (run.all.bytes / run.all.wall) / (run.one.bytes / run.one.wall), run.one.wall);
        runs.push_back(run);
    }
    if (runs.size() > 1) {
        bool baseline = o.baseline && o.count > 1;
        auto table = [&](const char* title, Summary Run::*which) {
            printf("\n%-40s", title);
            for (const Run& r : runs) printf(" %12s", r.name.c_str());
            printf("\n");
            auto row = [&](const char* what, auto f, const char* format) {
                printf("%-40s", what);
                for (const Run& r : runs) {
                    char cell[32] = "-";
                    const Summary& s = r.*which;
                    double v = s.ran ? f(s) : -1;
                    if (v >= 0) snprintf(cell, sizeof cell, format, v);
                    printf(" %12s", cell);
                }
                printf("\n");
            };
            printf("%-40s", "target (on the wire)");
            for (const Run& r : runs) printf(" %12s", (r.*which).ran ? (r.*which).target.c_str() : "-");
            printf("\n");
            row("SUCCEEDED", [](const Summary& s) { return s.floor ? -1.0 : s.succeeded; }, "%.0f");
            row("wall s", [](const Summary& s) { return s.wall; }, "%.1f");
            row("data phase: CPU per data packet, us", [](const Summary& s) { return s.phaseCpuUs; }, "%.1f");
            row("data phase: switches per data packet", [](const Summary& s) { return s.phaseSwitches; }, "%.2f");
            row("data phase: CPU, % of one core", [](const Summary& s) { return s.phaseCore; }, "%.1f");
            row("whole run: host CPU per data packet, us",
                [](const Summary& s) { return s.floor ? -1 : s.wholeCpuUs; }, "%.1f");
            row("whole run: host CPU, % of one core",
                [](const Summary& s) { return s.floor || s.wall <= 0 ? -1 : 100 * s.cpu / s.wall; },
                "%.1f");
            row("data rate, MB/s", [](const Summary& s) { return s.dataRate; }, "%.2f");
            row("a device once running, % of line", [](const Summary& s) { return s.shareRunning; }, "%.1f");
            row("a device while sending, % of line", [](const Summary& s) { return s.shareSending; }, "%.1f");
            row("simulators' CPU, s", [](const Summary& s) { return s.simCpu; }, "%.1f");
            row("simulators' run-queue wait, s", [](const Summary& s) { return s.simWait; }, "%.1f");
            row("host peak resident MB",
                [](const Summary& s) { return s.floor ? -1 : s.rssMB; }, "%.1f");
        };
        if (baseline) table("one device", &Run::one);
        table("all devices", &Run::all);
        if (baseline) {
            printf("%-40s", "aggregate speed-up, x one device");
            for (const Run& r : runs) {
                char cell[32] = "-";
                if (r.one.bytes > 0 && r.all.wall > 0)
                    snprintf(cell, sizeof cell, "%.1f", (r.all.bytes / r.all.wall) / (r.one.bytes / r.one.wall));
                printf(" %12s", cell);
            }
            printf("\n");
        }
    }
    devsim::remove_tree(dir);
    if (engines.empty()) return runs.size() == 1 && runs[0].one.ran ? 0 : 1;
    const Summary& all = runs.back().all;
    return all.succeeded == o.count && all.verified == o.count ? 0 : 1;
}
