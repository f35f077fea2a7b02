/*
 * Opens a serial tty for this engine alone and sets it up raw, wraps its descriptor so that the
 * tty's exclusive mode is ended before every close, and turns Linux error numbers into the
 * engine's log wording. Opening runs in a fixed order: open, flock, TIOCEXCL, read and write the
 * termios2 settings, clear DTR and RTS, flush. The descriptor moves into a SerialPortFd only once
 * the lock is held, so an open that fails earlier closes the port without touching its exclusive
 * mode.
 */
#include "platform/serial_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>

namespace {

// Pairs a rate in bits per second with the termios constant that names it.
struct SpeedConstant {
    uint32_t rate;
    unsigned int bits;
};

// Rates with their own constant keep it, so plain termios readers see them.
const SpeedConstant kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

// Several errno values share one reason, so EBUSY with prefix "Opening /dev/ttyUSB0" gives
// "Opening /dev/ttyUSB0: Access denied"; any other value gives "Unknown error code N"; text past
// 1023 bytes is cut.
std::string platform_describe_error(const std::string& prefix, int err) {
    const char* reason = nullptr;
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        reason = "File not found";
        break;
    case EACCES:
    case EPERM:
    case EBUSY:
        reason = "Access denied";
        break;
    case EBADF:
        reason = "Invalid handle";
        break;
    case EINVAL:
    case ENOTTY:
        reason = "The parameter is incorrect";
        break;
    case ECANCELED:
        reason = "Operation aborted";
        break;
    default:
        break;
    }
    char buf[1024];
    if (reason)
        snprintf(buf, sizeof buf, "%s: %s", prefix.c_str(), reason);
    else
        snprintf(buf, sizeof buf, "%s: Unknown error code %d", prefix.c_str(), err);
    return buf;
}

// Closing first, through close_checked, ends the exclusive mode of the port held before; the
// self-move check keeps a port from closing itself.
SerialPortFd& SerialPortFd::operator=(SerialPortFd&& o) noexcept {
    if (this != &o) {
        close_checked();
        fd_ = std::move(o.fd_);
    }
    return *this;
}

// The TIOCNXCL result is ignored, so only the close's outcome is reported.
int SerialPortFd::close_checked() {
    if (fd_.valid()) (void)ioctl(fd_.get(), TIOCNXCL);
    return fd_.close_checked();
}

bool platform_serial_open(const std::string& name, uint32_t baud, SerialPortFd& out, std::string& error) {
    // Another holder in exclusive mode makes the open itself fail with EBUSY.
    const std::string inUse = "Opening " + name + ": Access denied, the port is in use";
    UniqueFd raw(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!raw.valid()) {
        // EBUSY gets the in-use text, since the generic mapping would only say "Access denied".
        error = errno == EBUSY ? inUse : platform_describe_error("Opening " + name, errno);
        return false;
    }
    // Taken before the exclusive mode, so that a port locked elsewhere is
    // closed again without touching the holder's mode.
    if (flock(raw.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? inUse : platform_describe_error("Opening " + name, errno);
        return false;
    }
    SerialPortFd fd;
    fd.fd_ = std::move(raw);
    (void)ioctl(fd.get(), TIOCEXCL);
    // Zeroed so that fields this code never sets go to the kernel as 0.
    struct termios2 tio {};
    if (ioctl(fd.get(), TCGETS2, &tio) != 0) {
        error = platform_describe_error("Open (GetCommState)", errno);
        return false;
    }
    // A rate of 0 would mean "hang up the line".
    if (baud == 0) {
        error = platform_describe_error("Open (SetCommState)", EINVAL);
        return false;
    }
    tio.c_iflag = 0;  // binary, no XON/XOFF, no CR/NL mapping
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL;  // 8N1, no CTS/RTS handshake
    // BOTHER stays when no table entry matches: 9600 takes B9600, while 250000 keeps BOTHER and
    // goes through c_ispeed and c_ospeed alone.
    unsigned int bits = BOTHER;
    for (const auto& s : kSpeeds)
        if (s.rate == baud) bits = s.bits;
    tio.c_cflag |= bits;
    // The same speed bits shifted into the input-speed field, so that input runs at the output
    // rate.
    tio.c_cflag |= bits << IBSHIFT;
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    // One byte completes a read, with no timer between bytes.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd.get(), TCSETS2, &tio) != 0) {
        error = platform_describe_error("Open (SetCommState)", errno);
        return false;
    }
    // Pseudo-terminals have no modem lines: the failure there is expected.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd.get(), TIOCMBIC, &lines);
    (void)ioctl(fd.get(), TCFLSH, TCIOFLUSH);
    // `out` is assigned only here; every failure above leaves it as it was.
    out = std::move(fd);
    return true;
}

size_t platform_serial_unread(const SerialPortFd& port) {
    int waiting = 0;
    // An invalid port, a failed ioctl or a negative count all read as 0.
    if (!port.valid() || ioctl(port.get(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<size_t>(waiting);
}
