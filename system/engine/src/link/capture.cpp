/*
 * Writes a packet capture file of the frames passed during a download. capture_start opens the
 * file (optional) and turns frame delivery on, and capture_stop turns both off and closes it. The
 * two atomic flags let other threads ask about delivery and recording, while the file itself is
 * written only on the loop thread through capture_frame.
 */
#include "link/capture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/never_destroyed.h"
#include "platform/fd_io.h"

namespace {

std::atomic<bool> g_delivery{false};
std::atomic<bool> g_recording{false};  // g_file is open
UniqueFd& g_file = never_destroyed<UniqueFd>();  // loop thread

// Little-endian, whatever the host's byte order.
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

UniqueFd capture_file_open(const char* name) {
    // Unbuffered: every record is on disk once written.
    UniqueFd fd = fd_open_write(name);
    if (!fd.valid()) {
        printf("Can't open dump file %s\n", name);
        return UniqueFd();
    }
    // Bytes 8 to 15 stay zero; every multi-byte field is little-endian through put32, like the
    // records.
    uint8_t header[24] = {};
    put32(header, 0xA1B2C3D4u);
    header[4] = 2;  // version 2.4
    header[6] = 4;
    put32(header + 16, 2048);  // snapshot length
    put32(header + 20, 1);     // Ethernet
    if (!fd_write_all(fd.get(), header, sizeof header)) {
        printf("Can't write to %s\n", name);
        return UniqueFd();
    }
    return fd;
}

bool capture_file_write(int fd, const uint8_t* frame, size_t length) {
    // The wall clock, in seconds and microseconds.
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds);
    // Seconds, microseconds, then the frame's length twice, as captured and as original.
    uint8_t record[16];
    put32(record, static_cast<uint32_t>(seconds.count()));
    put32(record + 4, static_cast<uint32_t>(micros.count()));
    put32(record + 8, static_cast<uint32_t>(length));
    put32(record + 12, static_cast<uint32_t>(length));
    return fd_write_all(fd, record, sizeof record) && fd_write_all(fd, frame, length);
}

// Delivery turns on even when no file could be opened; g_recording then reads false.
void capture_start(bool enable) {
    // A second start without a stop reopens the file; the first is closed.
    g_file.reset();
    if (enable) g_file = capture_file_open("kelvo.pcap");
    g_recording.store(g_file.valid());
    g_delivery.store(true);
}

// Delivery goes off first, so other threads see no delivery before the file is closed.
void capture_stop() {
    g_delivery.store(false);
    g_recording.store(false);
    g_file.reset();
}

bool capture_delivery_on() { return g_delivery.load(); }
bool capture_recording() { return g_recording.load(); }

void capture_frame(const uint8_t* frame, size_t length) {
    if (g_file.valid()) capture_file_write(g_file.get(), frame, length);
}
