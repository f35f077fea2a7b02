// Serial port input and output. Opens and closes run on the worker pool;
// reads and writes are driven by the loop's own polling of the port, so every
// result and every completion arrives on the loop thread. Each port has one
// write queue: the link's frames and the production command wait in it, one
// write on its way at a time, and a download thread may write its own packet
// straight to an idle port (port_write_now). A port is known by its
// connection identifier, taken from a counter (never a descriptor, which
// Linux hands out again at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

using SerialDataHandler = void (*)(uint32_t connection, const uint8_t* data, size_t length);

// Loop thread: where the bytes read from every port go, set by the engine
// for its mode (the link, or production mode's reader). The handler in place
// when bytes are read gets them; without one they are dropped.
void port_set_data_handler(SerialDataHandler handler);

struct SerialOpenResult {
    std::string devicePath;  // key of the device that asked for the port
    uint32_t handle = 0;     // connection identifier, 0 when the open failed
    bool opened = false;
};
// Called on the loop thread for every open; a failed open has been logged
// already. Returns false when nobody wants the opened port: it is closed at
// once and never read.
using SerialOpenDone = bool (*)(const SerialOpenResult& result);

struct SerialWriteResult {
    uint32_t handle = 0;
    size_t length = 0;   // the bytes the write was given
    size_t written = 0;  // of those, the bytes the port took
    std::string error;   // empty, or "system_error"
};
using SerialWriteDone = void (*)(const SerialWriteResult& result);

struct SerialCloseResult {
    uint32_t handle = 0;
    bool success = false;
};
using SerialCloseDone = void (*)(const SerialCloseResult& result);

// Loop thread.
void port_queue_open(const std::string& portName, const std::string& devicePath, uint32_t baudRate,
                     SerialOpenDone done);
void port_start_read(uint32_t handle);
// One write at a time per port, a write started meanwhile waits behind it;
// the completion always comes later, on the loop thread (`done` may be null).
// A failed write is logged with the line of the step that failed and then
// "send data to serial device <PATH> failed with error "system_error"".
void port_write_start(uint32_t handle, const uint8_t* data, size_t length, SerialWriteDone done);
// Loop thread: the writes waiting behind the one on its way are dropped, with
// no completion (the device went offline: what was not on its way yet goes
// nowhere).
void port_drop_waiting(uint32_t handle);
// Loop thread: the bytes of the writes waiting behind the one on its way
// (tests and diagnostics).
size_t port_waiting_bytes(uint32_t handle);
// Any thread: writes the bytes at once when the port has nothing else on its
// way or waiting, with no completion (what the port cannot take at once goes
// out before any later write). False, and nothing written, otherwise.
bool port_write_now(uint32_t handle, const uint8_t* data, size_t length);
// Loop thread: a download thread reads the port itself for a while (the
// loop's reading pauses); the descriptor it reads, a copy of the port's,
// invalid when the port is not being read. Taken back when it is done, with
// the text of the read failure that ended its reading, if one did (logged
// here, and the port is read no more).
UniqueFd port_lend_reads(uint32_t handle);
void port_take_back_reads(uint32_t handle, const std::string& errorText);
// Any thread: the borrower's reading ended with this failure. The port went
// away under it, so a close that comes before the take-back says so rather
// than that the reading was stopped.
void port_lent_reads_ended(uint32_t handle, const std::string& errorText);
// Any thread: bytes have arrived at the port that nobody has read yet (the
// loop or a borrower is behind); false for a port not open.
bool port_input_waiting(uint32_t handle);
// Cancels the port's pending read and write and closes it on the pool;
// `done` may be null.
void port_queue_close(uint32_t handle, SerialCloseDone done);
// Ports open now (tests and diagnostics).
size_t port_open_count();
