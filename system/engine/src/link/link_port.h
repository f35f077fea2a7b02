// A link's side of its port: the bytes it writes there (frames, wake bytes,
// raw windows), with the flow of the download thread's data they carry, and
// whether the device on the port has gone silent.
#pragma once

#include <cstddef>
#include <cstdint>

struct SerialLink;

// Loop thread: bytes to the link's port; `payload` bytes of the download
// thread's held data leave the host with them. Once the engine stops,
// nothing more goes to a device: its bytes are dropped here.
void ethos_port_write(const SerialLink& link, const uint8_t* data, size_t length, int64_t payload = 0);
// Loop thread: one frame of `type` around `payload` to the link's port.
void ethos_send_frame(const SerialLink& link, const uint8_t* payload, size_t length, uint8_t type);
// Any thread: the bytes to the link's port at once, when the port has nothing
// else to write; false (nothing written) otherwise.
bool ethos_port_write_now(const SerialLink& link, const uint8_t* data, size_t length);

// Seam for tests: where port bytes go (the port's write queue by default).
using LinkPortWriter = void (*)(uint32_t connectionId, const uint8_t* data, size_t length);
using LinkPortWriterNow = bool (*)(uint32_t connectionId, const uint8_t* data, size_t length);
void ethos_set_port_writer(LinkPortWriter writer, LinkPortWriterNow writerNow = nullptr);

// Milliseconds on the monotonic clock.
int64_t ethos_now_ms();
// How long the device has been silent, as a signed 32-bit number.
int32_t ethos_silence_ms(const SerialLink& link);
// The device has been silent for longer than a non-zero time-out: nothing
// from it decoded for that long, and nothing of it waiting unread at the
// port (a host that was slow to read has not heard a silent device).
bool ethos_device_silent(const SerialLink& link);
