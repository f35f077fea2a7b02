// The link's writes to its port and the silence of the device on it.
#include "link/link_port.h"

#include <chrono>
#include <vector>

#include "base/run_state.h"
#include "link/ethos_flow.h"
#include "link/ethos_frame.h"
#include "link/serial_link.h"
#include "port/serial_io.h"

namespace {

// When set, every port write goes to this writer instead of the port, whether or not the engine is
// running.
LinkPortWriter g_port_writer = nullptr;  // a test's, in front of the port
LinkPortWriterNow g_port_writer_now = nullptr;

// Written or failed, the bytes have left the host.
void on_port_written(const SerialWriteResult& result) { ethos_port_written(result.handle, result.length); }

// A test writer takes precedence; without one, bytes are dropped once the engine stops running,
// and otherwise queued on the port with on_port_written reporting their departure.
void write_port(uint32_t id, const uint8_t* data, size_t length) {
    if (g_port_writer)
        g_port_writer(id, data, length);
    else if (engine_state().running)
        port_write_start(id, data, length, on_port_written);
}

}  // namespace

void ethos_port_write(const SerialLink& link, const uint8_t* data, size_t length, int64_t payload) {
    write_port(link.connectionId, data, length);
    // Counted in the link's flow even when write_port dropped the bytes.
    ethos_flow_port_queued(link, length, payload);
}

void ethos_send_frame(const SerialLink& link, const uint8_t* payload, size_t length, uint8_t type) {
    std::vector<uint8_t> frame = ethos_frame_bytes(payload, length, type);
    ethos_port_write(link, frame.data(), frame.size());
}

bool ethos_port_write_now(const SerialLink& link, const uint8_t* data, size_t length) {
    // With a test writer but no immediate writer, nothing is written and the result is false.
    if (g_port_writer) return g_port_writer_now && g_port_writer_now(link.connectionId, data, length);
    return port_write_now(link.connectionId, data, length);
}

void ethos_set_port_writer(LinkPortWriter writer, LinkPortWriterNow writerNow) {
    g_port_writer = writer;
    g_port_writer_now = writerNow;
}

int64_t ethos_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int32_t ethos_silence_ms(const SerialLink& link) {
    return static_cast<int32_t>(ethos_now_ms() - link.lastActivityMs);
}

bool ethos_device_silent(const SerialLink& link) {
    int32_t timeout = link.noResponseMs.load();
    // A zero time-out never counts as silent; with 3000, a silence of 3000 ms is not silent but
    // 3001 is, unless input is waiting at the port.
    if (timeout == 0 || ethos_silence_ms(link) <= timeout) return false;
    return !port_input_waiting(link.connectionId);
}
