// The port filter, virtual-port files, the error texts and the exclusive
// open, without an engine.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/port_scan.h"
#include "platform/serial_port.h"
#include "port/port_enum.h"
#include "pty_port.h"

namespace {

// Builds a port that always has location "1-1" and path "/dev/ttyX"; a null description leaves
// hasDescription false, which is how the cases below test undescribed ports.
PlatformPort port(uint32_t vid, uint32_t pid, const char* description) {
    PlatformPort p;
    p.path = "/dev/ttyX";
    p.vendorId = vid;
    p.productId = pid;
    if (description) {
        p.hasDescription = true;
        p.description = description;
    }
    p.hasLocation = true;
    p.locationInfo = "1-1";
    return p;
}

// A described port carries the kind its identity gives, read once there.
TEST(PortFilter, BootIdentityAndDescription) {
    const PortKind boot = PortKind::BootRomUsb, line = PortKind::SerialLine;
    // plain is the expected result with usbOnly off, usbOnly the result with it on; kind is
    // checked only when the plain call passes, so the trailing-space and lowercase rows fail both
    // filters and their kind goes unchecked.
    struct Case {
        PlatformPort port;
        bool plain, usbOnly;
        PortKind kind;
    } cases[] = {
        {port(0x2ECC, 0x3017, "Ovix Usb Boot Port"), true, true, boot},
        {port(0x2ECC, 0x3004, "Ovix Usb Boot Port"), true, true, boot},
        {port(0x2ECC, 0x3017, "Ovix Usb Boot Port "), false, false, boot},
        {port(0x2ECC, 0x3017, "ovix usb boot port"), false, false, boot},
        {port(0x2ECC, 0x3004, nullptr), true, false, boot},
        {port(0x2ECC, 0x1234, "Other"), true, false, line},
        {port(0x1A86, 0x3017, "Ovix Usb Boot Port"), true, false, line},
        {port(0, 0, nullptr), true, false, line},
    };
    for (const auto& c : cases) {
        PortInfo info;
        // Presets the opposite kind, so a passing call has to write kind itself rather than
        // leaving a matching value in place.
        info.kind = c.kind == boot ? line : boot;
        // The usbOnly mode is state shared across calls, so each case sets it before its own call.
        port_set_usb_only(false);
        EXPECT_EQ(port_passes_filter(c.port, info), c.plain) << c.port.description;
        if (c.plain) {
            EXPECT_EQ(info.kind, c.kind) << c.port.vendorId << ":" << c.port.productId;
        }
        port_set_usb_only(true);
        EXPECT_EQ(port_passes_filter(c.port, info), c.usbOnly) << c.port.description;
    }
    // Restores the plain mode so later tests do not inherit usbOnly.
    port_set_usb_only(false);
}

// Every kind of the table is read from each of its identities and listed by
// its own description as the boot ROM's port is; every other port is a
// serial line, whose packets are all acknowledged.
TEST(PortFilter, EveryKindOfTheTableIsListedByItsIdentity) {
    for (const PortKindRow& row : kPortKinds)
        for (uint32_t product : row.productIds) {
            // Zero product ids in a row are skipped and never looked up as an identity.
            if (product == 0) continue;
            SCOPED_TRACE(std::to_string(row.vendorId) + ":" + std::to_string(product));
            EXPECT_TRUE(port_kind_is_boot_rom(row.kind));
            EXPECT_EQ(port_kind_sends_unacked(row.kind), row.unacked);
            const struct {
                const char* description;
                bool plain, usbOnly;
            } cases[] = {{row.description, true, true}, {"Other", false, false}, {nullptr, true, false}};
            for (const auto& c : cases) {
                PortInfo info;
                port_set_usb_only(false);
                EXPECT_EQ(port_passes_filter(port(row.vendorId, product, c.description), info), c.plain);
                if (c.plain) {
                    EXPECT_EQ(info.kind, row.kind);
                }
                port_set_usb_only(true);
                EXPECT_EQ(port_passes_filter(port(row.vendorId, product, c.description), info), c.usbOnly);
            }
        }
    port_set_usb_only(false);
    // SerialLine is outside the table, so it is neither a boot ROM nor sends unacknowledged
    // packets.
    EXPECT_FALSE(port_kind_is_boot_rom(PortKind::SerialLine));
    EXPECT_FALSE(port_kind_sends_unacked(PortKind::SerialLine));
}

TEST(PortFilter, MissingTextsTakeTheirDefaults) {
    PortInfo info;
    port_set_usb_only(false);
    // The location is known only together with the description.
    ASSERT_TRUE(port_passes_filter(port(0, 0, nullptr), info));
    // port(0, 0, nullptr) sets a location, yet it is reported as the default because no
    // description came with it.
    EXPECT_EQ(info.locationInfo, "Unknown location");
    EXPECT_EQ(info.displayName, "Unknown name");
    ASSERT_TRUE(port_passes_filter(port(0, 0, "USB Serial"), info));
    EXPECT_EQ(info.locationInfo, "1-1");
}

TEST(VirtualPortFile, AcceptsOnlyUsableDescriptions) {
    char tmpl[] = "/tmp/kelvo-vport-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Only the first two texts are accepted: vendorId must be a JSON number from 0 to 4294967295,
    // so -1 and 4294967296 (2^32) fail, as do a quoted number, a non-string path, a missing path
    // and a top-level array.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"path": "/dev/pts/7", "vendorId": 11980, "productId": 12311, "description": "Ovix Usb Boot Port"})", true},
        {R"({"path": "/dev/pts/7"})", true},
        {R"({"path": "/dev/pts/7", "vendorId": -1})", false},
        {R"({"path": "/dev/pts/7", "vendorId": 4294967296})", false},
        {R"({"path": "/dev/pts/7", "vendorId": "11980"})", false},
        {R"({"path": 7})", false},
        {R"({"vendorId": 1})", false},
        {R"([1, 2])", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        // The same file name is rewritten for every case and removed after it, so each read sees
        // only that case's text and the rmdir below finds the directory empty.
        std::string file = dir + "/p.json";
        std::ofstream(file) << c.text;
        PlatformPort p;
        EXPECT_EQ(platform_read_virtual_port(file, p), c.ok) << c.text;
        unlink(file.c_str());
    }
    PlatformPort p;
    EXPECT_FALSE(platform_read_virtual_port(dir + "/missing.json", p));
    // A name must end in ".json" with something before the suffix; a dot-prefixed ".tmp" name is
    // not picked up.
    EXPECT_TRUE(platform_is_virtual_port_file("a.json"));
    EXPECT_FALSE(platform_is_virtual_port_file(".a.json.tmp"));
    EXPECT_FALSE(platform_is_virtual_port_file(".json"));
    rmdir(dir.c_str());
}

TEST(SerialErrors, LinuxErrorsMapToTheEngineTexts) {
    struct Case {
        int err;
        const char* text;
    } cases[] = {
        {ENOENT, "P: File not found"},  {ENXIO, "P: File not found"},   {ENODEV, "P: File not found"},
        {EACCES, "P: Access denied"},   {EPERM, "P: Access denied"},    {EBUSY, "P: Access denied"},
        {EBADF, "P: Invalid handle"},   {EINVAL, "P: The parameter is incorrect"},
        {ENOTTY, "P: The parameter is incorrect"}, {ECANCELED, "P: Operation aborted"},
        {EIO, "P: Unknown error code 5"},
    };
    // Unlisted errors such as EIO fall through to "Unknown error code" followed by the number, 5
    // for EIO.
    for (const auto& c : cases) EXPECT_EQ(platform_describe_error("P", c.err), c.text);
}

TEST(SerialOpen, RegularFileIsNoSerialPort) {
    char tmpl[] = "/tmp/kelvo-notatty-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    SerialPortFd out;
    std::string error;
    EXPECT_FALSE(platform_serial_open(tmpl, 115200, out, error));
    EXPECT_EQ(error, "Open (GetCommState): The parameter is incorrect");
    // A failed open leaves out invalid, so there is nothing to close.
    EXPECT_FALSE(out.valid());
    unlink(tmpl);
}

// One holder at a time, whoever the other opener is (another engine, or a
// tool that locks the port); a simulator that keeps the slave side open sees
// the exclusive mode end with the engine's close.
TEST(SerialOpen, APortIsHeldByOneOpenerAtATime) {
    PtyPort pty;
    ASSERT_FALSE(pty.path().empty());
    UniqueFd slave(open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave.valid());
    auto exclusive = [&] {
        int on = -1;
        // Reads the exclusive flag through the slave: 1 while exclusive, 0 when not, -1 if the
        // ioctl fails.
        return ioctl(slave.get(), TIOCGEXCL, &on) == 0 ? on : -1;
    };
    const std::string inUse = "Opening " + pty.path() + ": Access denied, the port is in use";

    SerialPortFd first, second;
    std::string error;
    ASSERT_TRUE(platform_serial_open(pty.path(), 115200, first, error)) << error;
    EXPECT_EQ(exclusive(), 1);
    EXPECT_FALSE(platform_serial_open(pty.path(), 115200, second, error));
    EXPECT_EQ(error, inUse);
    EXPECT_FALSE(second.valid());
    // The refused second open must not clear the first holder's TIOCEXCL.
    EXPECT_EQ(exclusive(), 1) << "the refused open ended the holder's exclusive mode";

    EXPECT_EQ(first.close_checked(), 0);
    // close_checked on the holder ends exclusive mode for the slave that stays open.
    EXPECT_EQ(exclusive(), 0);
    {
        UniqueFd tool(open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        // A tool holding flock LOCK_EX refuses the engine even though no exclusive mode is set;
        // leaving the block closes tool and drops the lock, which lets the next open succeed.
        ASSERT_EQ(flock(tool.get(), LOCK_EX | LOCK_NB), 0);
        error.clear();
        EXPECT_FALSE(platform_serial_open(pty.path(), 115200, second, error));
        EXPECT_EQ(error, inUse);
    }
    error.clear();
    EXPECT_TRUE(platform_serial_open(pty.path(), 115200, second, error)) << error;
    EXPECT_EQ(exclusive(), 1);
    // Replacing the holder with an empty SerialPortFd releases the port and ends exclusive mode
    // like an explicit close.
    second = SerialPortFd();
    EXPECT_EQ(exclusive(), 0);
}

TEST(SysfsEnumeration, ListsDeviceNodes) {
    // Clearing the variable keeps virtual ports out of the listing.
    unsetenv("KELVO_VIRTUAL_PORTS");
    for (const auto& p : platform_list_ports()) {
        EXPECT_EQ(p.path.rfind("/dev/", 0), 0u) << p.path;
        // Searching from index 5, just past "/dev/", checks that every node sits directly in /dev
        // with no subdirectory.
        EXPECT_EQ(p.path.find('/', 5), std::string::npos) << p.path;
    }
}

}  // namespace
