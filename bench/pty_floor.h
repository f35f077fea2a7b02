// What one acknowledged packet costs on this machine without any engine:
// the host writes a packet's bytes to a raw pseudo-terminal, waits in poll
// (on the port and an eventfd, as a download thread does) and reads the
// reply; the "device" behind the terminal takes the bytes at the line rate
// (the simulator's token bucket) and answers at once. The host's CPU and
// context switches per round trip, and the share of the line its data gets,
// are the floor that every acked figure of the engine is read against.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "process_probes.h"
#include "throttle.h"

namespace bench {

// An acked data packet on the wire: 1024 data bytes in a 1090-byte Ethernet
// frame (IPv6, UDP, the packet's 4-byte header), its frame marks and the
// escapes that random data needs; the device's "OKAY" comes back in 68.
constexpr size_t kFloorPacketBytes = 1100;
constexpr size_t kFloorReplyBytes = 68;
constexpr double kFloorPacketData = 1024;

struct FloorResult {
    std::string error;  // empty when it ran
    long roundTrips = 0;
    double wall = 0;      // seconds
    double cpuUs = 0;     // host CPU per round trip
    double switches = 0;  // host context switches per round trip
    double share = 0;     // the data's share of the line, percent (0 when unthrottled)
};

namespace floor_detail {

// The device: takes each packet's bytes as the line lets them through and
// answers every whole packet with a reply. Ends when the host closes.
[[noreturn]] inline void device(int fd, uint64_t rate) {
    devsim::Throttle in(rate);
    std::vector<uint8_t> reply(kFloorReplyBytes, 0x5A);
    uint8_t buf[4096];
    size_t got = 0;
    for (;;) {
        size_t room = std::min(sizeof buf, in.allowance());
        if (room == 0) {
            pollfd p{fd, 0, 0};
            ::poll(&p, 1, in.wait_ms());
            continue;
        }
        ssize_t n = ::read(fd, buf, room);
        if (n <= 0) _exit(0);
        in.consume(size_t(n));
        got += size_t(n);
        for (; got >= kFloorPacketBytes; got -= kFloorPacketBytes)
            if (::write(fd, reply.data(), reply.size()) != ssize_t(reply.size())) _exit(1);
    }
}

}  // namespace floor_detail

// `roundTrips` packets, one in flight, at `rate` bytes a second (0: no limit).
inline FloorResult run_pty_floor(uint64_t rate, long roundTrips) {
    using namespace floor_detail;
    FloorResult r;
    int master = -1, slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        r.error = "openpty failed";
        return r;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(master);
        close(slave);
        r.error = "fork failed";
        return r;
    }
    if (pid == 0) {
        close(slave);
        device(master, rate);
    }
    close(master);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::vector<uint8_t> packet(kFloorPacketBytes, 0xA5);
    uint8_t in[512];
    double cpu0 = thread_cpu_seconds();
    long switches0 = thread_switches();
    auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < roundTrips; ++done) {
        if (::write(slave, packet.data(), packet.size()) != ssize_t(packet.size())) {
            r.error = "the terminal took less than a packet";
            break;
        }
        size_t got = 0;
        while (got < kFloorReplyBytes) {
            pollfd fds[2] = {{slave, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, 500) <= 0) break;
            ssize_t n = ::read(slave, in, sizeof in);
            if (n > 0) got += size_t(n);
        }
        if (got < kFloorReplyBytes) {
            r.error = "no reply within 500 ms";
            break;
        }
    }
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = thread_cpu_seconds() - cpu0;
    long switches = thread_switches() - switches0;
    close(slave);
    if (wake >= 0) close(wake);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    r.roundTrips = done;
    if (done > 0) {
        r.cpuUs = cpu * 1e6 / double(done);
        r.switches = double(switches) / double(done);
        if (rate > 0 && r.wall > 0) r.share = 100.0 * kFloorPacketData * double(done) / (r.wall * double(rate));
    }
    return r;
}

}  // namespace bench
