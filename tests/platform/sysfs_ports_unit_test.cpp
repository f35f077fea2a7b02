// The sysfs walk over trees laid out as the kernel lays them out for real
// serial adapters: class links into /sys/devices, "device" links relative to
// the tty, usb-serial port directories between interface and tty.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/port_scan.h"
#include "port/port_enum.h"

namespace {

std::string parent(const std::string& p) {
    auto pos = p.rfind('/');
    return pos == std::string::npos ? std::string() : p.substr(0, pos);
}

bool is_ancestor(const std::string& dir, const std::string& p) {
    return dir.empty() || p == dir || p.compare(0, dir.size() + 1, dir + "/") == 0;
}

// A /sys below a temporary root. Paths given to it are relative to /sys.
class SysfsTree {
public:
    SysfsTree() {
        char tmpl[] = "/tmp/kelvo-sysfs-XXXXXX";
        root_ = mkdtemp(tmpl) ? tmpl : "";
        mkdirs("class/tty");
        mkdirs("devices");
    }
    ~SysfsTree() {
        if (!root_.empty()) (void)!system(("rm -rf '" + root_ + "'").c_str());
    }
    const std::string& root() const { return root_; }

    void mkdirs(const std::string& rel) {
        std::string path = root_ + "/sys";
        ::mkdir(path.c_str(), 0755);
        size_t pos = 0;
        while (pos != std::string::npos) {
            pos = rel.find('/', pos + 1);
            ::mkdir((path + "/" + rel.substr(0, pos)).c_str(), 0755);
        }
    }

    void attr(const std::string& dir, const std::string& name, const std::string& value) {
        mkdirs(dir);
        std::ofstream(root_ + "/sys/" + dir + "/" + name) << value << "\n";
    }

    // A symbolic link at `at` to `target`, relative as the kernel writes it:
    // up from the link's directory to the nearest directory that holds the
    // target's parent, then down.
    void link(const std::string& at, const std::string& target) {
        std::string base = parent(at);
        std::string up;
        while (!is_ancestor(base, parent(target))) {
            up += "../";
            base = parent(base);
        }
        std::string down = base.empty() ? target : target.substr(base.size() + 1);
        mkdirs(parent(at));
        ASSERT_EQ(::symlink((up + down).c_str(), (root_ + "/sys/" + at).c_str()), 0) << at;
    }

    // A USB device (hub, adapter or board) at `dir`, e.g. ".../usb1/1-1/1-1.2".
    void usb_device(const std::string& dir, const char* vid, const char* pid, const char* product, int devnum) {
        attr(dir, "idVendor", vid);
        attr(dir, "idProduct", pid);
        if (product) attr(dir, "product", product);
        attr(dir, "devnum", std::to_string(devnum));
    }

    void usb_interface(const std::string& dir, const char* text) {
        attr(dir, "bInterfaceNumber", "00");
        if (text) attr(dir, "interface", text);
    }

    // A tty whose "device" is `device`; the tty directory sits at
    // `device`/tty/NAME (cdc-acm, 8250) or, for usb-serial, below the port
    // directory `device` = interface/ttyUSBn.
    void tty(const std::string& name, const std::string& device) {
        std::string dir = device + "/tty/" + name;
        attr(dir, "dev", "166:0");
        link(dir + "/device", device);
        link("class/tty/" + name, dir);
    }

    void usb_serial_tty(const std::string& name, const std::string& interface) {
        std::string port = interface + "/" + name;
        attr(port, "port_number", "0");
        tty(name, port);
    }

    void legacy_uart(const std::string& name, const std::string& device, int type) {
        tty(name, device);
        attr(device + "/tty/" + name, "type", std::to_string(type));
    }

    // A tty with no device behind it (virtual console, pty master).
    void virtual_tty(const std::string& name) {
        std::string dir = "devices/virtual/tty/" + name;
        attr(dir, "dev", "4:0");
        link("class/tty/" + name, dir);
    }

private:
    std::string root_;
};

const std::string kXhci = "devices/pci0000:00/0000:00:14.0/usb1";

struct Adapter {
    std::string port;  // USB path of the device, e.g. "1-1.2"
    const char* vid;
    const char* pid;
    const char* product;
    std::vector<const char*> interfaces;  // interface strings, one tty each
    bool acm;
};

// The adapters of the tests: a boot-ROM board on a root port, three adapters
// behind a hub on port 1.
const Adapter kBoard{"1-2", "2ecc", "3017", "Ovix Usb Boot Port", {nullptr}, true};
const Adapter kFtdi{"1-1.2", "0403", "6001", "FT232R USB UART", {"FT232R USB UART"}, false};
const Adapter kCh340{"1-1.3", "1a86", "7523", "USB Serial", {nullptr}, false};
const Adapter kDual{"1-1.4", "0403", "6010", "Dual RS232-HS", {"Dual RS232-HS", "Dual RS232-HS"}, false};

std::string usb_dir(const std::string& port) {
    std::string dir = kXhci;
    // 1-1.2 lives below its hub 1-1.
    for (size_t dot = port.find('.'); dot != std::string::npos; dot = port.find('.', dot + 1))
        dir += "/" + port.substr(0, dot);
    return dir + "/" + port;
}

// Plugs `a` in; its ttys take the names given, interface by interface.
void plug(SysfsTree& t, const Adapter& a, const std::vector<std::string>& ttys, int devnum) {
    if (a.port.find('.') != std::string::npos)
        t.usb_device(kXhci + "/1-1", "05e3", "0608", "USB2.0 Hub", 2);
    std::string dev = usb_dir(a.port);
    t.usb_device(dev, a.vid, a.pid, a.product, devnum);
    for (size_t i = 0; i < a.interfaces.size(); ++i) {
        // A CDC-ACM function has a data interface after each control one.
        std::string iface = dev + "/" + a.port + ":1." + std::to_string(a.acm ? 2 * i : i);
        t.usb_interface(iface, a.interfaces[i]);
        if (a.acm) {
            t.usb_interface(dev + "/" + a.port + ":1." + std::to_string(2 * i + 1), nullptr);
            t.tty(ttys[i], iface);
        } else {
            t.usb_serial_tty(ttys[i], iface);
        }
    }
}

std::map<std::string, PlatformPort> by_path(const std::vector<PlatformPort>& ports) {
    std::map<std::string, PlatformPort> m;
    for (const auto& p : ports) m[p.path] = p;
    return m;
}

TEST(SysfsPorts, RealAdapterLayouts) {
    SysfsTree t;
    plug(t, kBoard, {"ttyACM0"}, 5);
    plug(t, kFtdi, {"ttyUSB0"}, 3);
    plug(t, kCh340, {"ttyUSB1"}, 4);
    plug(t, kDual, {"ttyUSB2", "ttyUSB3"}, 6);
    t.legacy_uart("ttyS0", "devices/pnp0/00:05", 4);                 // a UART is there
    t.legacy_uart("ttyS1", "devices/platform/serial8250", 0);       // none behind it
    t.virtual_tty("tty0");
    t.virtual_tty("ptmx");

    std::vector<PlatformPort> ports = platform_list_sysfs_ports(t.root());
    std::vector<std::string> names;
    for (const auto& p : ports) names.push_back(p.path);
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1",
                                               "/dev/ttyUSB2", "/dev/ttyUSB3"}));

    struct Want {
        const char* path;
        uint32_t vid, pid;
        const char* description;  // nullptr: none
        const char* displayName;  // nullptr: none
        const char* location;
    } wants[] = {
        {"/dev/ttyACM0", 0x2ECC, 0x3017, "Ovix Usb Boot Port", "Ovix Usb Boot Port (ttyACM0)", "1-2"},
        {"/dev/ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "FT232R USB UART (ttyUSB0)", "1-1.2"},
        // No interface string: the product names the port.
        {"/dev/ttyUSB1", 0x1A86, 0x7523, "USB Serial", "USB Serial (ttyUSB1)", "1-1.3"},
        {"/dev/ttyUSB2", 0x0403, 0x6010, "Dual RS232-HS", "Dual RS232-HS (ttyUSB2)", "1-1.4"},
        {"/dev/ttyUSB3", 0x0403, 0x6010, "Dual RS232-HS", "Dual RS232-HS (ttyUSB3)", "1-1.4:1.1"},
        {"/dev/ttyS0", 0, 0, nullptr, nullptr, "00:05"},
    };
    auto found = by_path(ports);
    for (const auto& w : wants) {
        SCOPED_TRACE(w.path);
        ASSERT_EQ(found.count(w.path), 1u);
        const PlatformPort& p = found[w.path];
        EXPECT_EQ(p.vendorId, w.vid);
        EXPECT_EQ(p.productId, w.pid);
        EXPECT_EQ(p.hasDescription, w.description != nullptr);
        if (w.description) {
            EXPECT_EQ(p.description, w.description);
        }
        EXPECT_EQ(p.hasDisplayName, w.displayName != nullptr);
        if (w.displayName) {
            EXPECT_EQ(p.displayName, w.displayName);
        }
        EXPECT_TRUE(p.hasLocation);
        EXPECT_EQ(p.locationInfo, w.location);
    }

    // Through the port filter: only the boot ROM passes "usbOnly"; a UART
    // without a bus description has no location for the host.
    std::vector<std::string> usbOnly;
    port_set_usb_only(true);
    for (const auto& p : ports) {
        PortInfo info;
        if (port_passes_filter(p, info)) usbOnly.push_back(info.path + " " + info.locationInfo);
    }
    port_set_usb_only(false);
    EXPECT_EQ(usbOnly, std::vector<std::string>{"/dev/ttyACM0 1-2"});
    PortInfo uart;
    ASSERT_TRUE(port_passes_filter(found["/dev/ttyS0"], uart));
    EXPECT_EQ(uart.locationInfo, "Unknown location");
    EXPECT_EQ(uart.displayName, "Unknown name");
}

// The location is the device's identity across arrivals: the same adapter in
// the same socket gives the same location whatever tty numbers and device
// numbers it gets; another socket gives another.
TEST(SysfsPorts, LocationStableAcrossReplugging) {
    auto locations = [](const std::vector<std::pair<Adapter, std::vector<std::string>>>& plugged, int devnum) {
        SysfsTree t;
        for (const auto& a : plugged) plug(t, a.first, a.second, devnum++);
        std::vector<std::string> out;  // in tty name order
        for (const auto& p : platform_list_sysfs_ports(t.root())) out.push_back(p.locationInfo);
        return out;
    };
    // First session, then the same adapters plugged back in another order,
    // so that every tty gets another number.
    auto before = locations({{kBoard, {"ttyACM0"}}, {kFtdi, {"ttyUSB0"}}, {kDual, {"ttyUSB1", "ttyUSB2"}}}, 3);
    auto after = locations({{kDual, {"ttyUSB5", "ttyUSB4"}}, {kFtdi, {"ttyUSB6"}}, {kBoard, {"ttyACM3"}}}, 9);
    EXPECT_EQ(before, (std::vector<std::string>{"1-2", "1-1.2", "1-1.4", "1-1.4:1.1"}));
    EXPECT_EQ(after, (std::vector<std::string>{"1-2", "1-1.4:1.1", "1-1.4", "1-1.2"}));

    Adapter moved = kFtdi;
    moved.port = "1-1.3";
    EXPECT_EQ(locations({{moved, {"ttyUSB0"}}}, 3), std::vector<std::string>{"1-1.3"});
}

TEST(SysfsPorts, MissingTreeListsNothing) {
    EXPECT_TRUE(platform_list_sysfs_ports("/nonexistent-kelvo-root").empty());
}

}  // namespace
