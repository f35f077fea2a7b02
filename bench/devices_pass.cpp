// bench/devices: a pass of N simulated devices through the engine (the
// simulators started, the engine's events taken, the data phase's use
// measured, each device's flash and wire read back), and the pty floor's
// pass, each in a child process.
#include "devices_pass.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "devices_wire.h"
#include "engine_host.h"
#include "fleet.h"
#include "process_probes.h"

namespace devices {

namespace {

using Clock = std::chrono::steady_clock;
using bench::AnonPeak;
using bench::context_switches;
using bench::cpu_seconds;
using bench::peak_rss_kib;
using bench::process_use;
using bench::ProcessUse;
using bench::thread_cpu_seconds;
using bench::thread_uses;
using bench::ThreadUse;

// A USB-serial adapter's identity: not the boot ROM's, so its link is acked.
const char kUartVid[] = "0x1A86";
const char kUartPid[] = "0x7523";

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
    ProcessUse sims0 = process_use(sims.pids());
    static Outcome out;
    host.engine_init();
    host.register_cb(&Outcome::on_event, &out);

    AnonPeak anon(kSamplerName);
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
    ProcessUse sims1 = process_use(sims.pids());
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

}  // namespace

std::string engine_load_error(const std::string& lib) {
    Json::Value v = bench::in_child([&] {
        void* h = dlopen(lib.empty() ? "libkelvo.so" : lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h) return Json::Value("");
        const char* e = dlerror();
        return Json::Value(e ? e : "unknown error");
    });
    return v.isString() ? v.asString() : "the loading process ended without an answer";
}

Json::Value engine_pass(const Options& o, int count, const std::string& package, const std::string& lib) {
    return bench::in_child([&] {
        if (!lib.empty()) setenv("KELVO_ENGINE_LIBRARY", lib.c_str(), 1);
        return run_pass(o, count, package);
    });
}

bench::FloorResult floor_pass(uint64_t rate, long roundTrips) {
    Json::Value v = bench::in_child([&] {
        bench::FloorResult f = bench::run_pty_floor(rate, roundTrips);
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
    return f;
}

}  // namespace devices
