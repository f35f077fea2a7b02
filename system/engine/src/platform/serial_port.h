// Serial line set-up on Linux: open a tty raw 8N1 at any speed, and how many
// received bytes it holds unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

// "<prefix>: <reason>" for a Linux error number, in the engine's wording.
//
// Why log texts name calls this platform never makes: the engine's lines
// keep the words it has always used for its steps and reasons ("Open
// (GetCommState)", "Reading from COM port (ReadFileEx)", "GetTempPath
// failed", "Access denied"...: the API of its first platform). Controlling
// processes and the people reading logs match on these texts, so they stay
// as they are whatever the call is here. Every such text in the engine is
// kept for this reason alone.
std::string platform_describe_error(const std::string& prefix, int err);

// A port held by this engine alone: locked (flock, so that cooperating tools
// see it too) and in the tty's exclusive mode (TIOCEXCL: a later open fails
// for anyone but the superuser). The exclusive mode belongs to the tty, not
// to the descriptor: a pseudo-terminal whose other side keeps the slave open
// (the simulator does) would keep it after the close, so it is ended first.
class SerialPortFd {
public:
    SerialPortFd() = default;
    SerialPortFd(SerialPortFd&& o) noexcept = default;
    SerialPortFd& operator=(SerialPortFd&& o) noexcept;
    ~SerialPortFd() { close_checked(); }

    int get() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    // Ends the exclusive mode and closes now: 0 or the close's errno value.
    int close_checked();

private:
    friend bool platform_serial_open(const std::string&, uint32_t, SerialPortFd&, std::string&);
    UniqueFd fd_;
};

// Opens `name` non-blocking, without becoming its controlling terminal, for
// this engine alone, and sets raw 8N1 at `baud` without flow control, DTR
// and RTS cleared and the buffers purged. On failure `error` holds the log
// text ("Opening NAME: ... in use" for a port held elsewhere) and `out`
// stays empty.
bool platform_serial_open(const std::string& name, uint32_t baud, SerialPortFd& out, std::string& error);

// Any thread that holds the port open: the bytes the line has received that
// no read has taken yet; 0 when the port cannot tell.
size_t platform_serial_unread(const SerialPortFd& port);
