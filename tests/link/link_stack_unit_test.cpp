// The network stack's frames to more devices than its neighbour cache holds:
// every device's download thread sends a burst of unacknowledged packets at
// the same moment, and every packet reaches that device's port in order.
// The devices are link records with a recording port; like real ones they
// answer a neighbour solicitation after the line's delay.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <lwip/opt.h>
#include <lwip/sockets.h>
}

#include "base/loop.h"
#include "kelvo.h"
#include "link/capture.h"
#include "link/ethos_frame.h"
#include "link/ethos_link.h"
#include "link/link_local.h"
#include "link/link_port.h"
#include "link/netif.h"
#include "link/serial_link.h"
#include "net.h"
#include "on_loop.h"

namespace {

// 24 devices against 10 cached neighbours, so the stack cannot hold every device's neighbour entry
// at the same time during the bursts.
constexpr int kDevices = 24;  // the installed stack caches 10 neighbours
// Each device gets sequence numbers 0 to 39, and its port must see them in exactly this order.
constexpr int kPackets = 40;
// Payload bytes after the 4-byte packet header. device_port checks that each text frame has
// exactly 4 + kPayload bytes.
constexpr size_t kPayload = 1000;
// How long Air waits before delivering a neighbour advertisement.
constexpr auto kLineDelay = std::chrono::milliseconds(20);

// The devices differ only in the last byte, which is their index, and link_local_of turns this
// address into the device's IPv6 address.
devsim::Mac device_mac(int i) { return {0x02, 0x6B, 0x64, 0x10, 0x00, static_cast<uint8_t>(i)}; }
// Connection ids start at 500. device_port gets the index back by subtracting connection_of(0).
uint32_t connection_of(int i) { return 500 + static_cast<uint32_t>(i); }

// Answers that reach the stack after the line's delay.
class Air {
public:
    // thread_ is declared last, so m_, cv_, due_ and stop_ are built before run() starts on the
    // new thread.
    Air() : thread_([this] { run(); }) {}
    // stop_ is set under the lock before notifying, so run() cannot miss it between its check and
    // its wait. Frames not yet due are dropped.
    ~Air() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Every deadline is now plus the same delay, so the deque stays sorted by deadline and the
    // front is always the earliest.
    void send_later(std::vector<uint8_t> frame) {
        {
            std::lock_guard<std::mutex> lock(m_);
            due_.emplace_back(std::chrono::steady_clock::now() + kLineDelay, std::move(frame));
        }
        cv_.notify_all();
    }

private:
    using Due = std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Due> due_;
    bool stop_ = false;
    std::thread thread_;

    // Sleeps while nothing is due, otherwise until the front's deadline. Each due frame is posted
    // to the engine loop, so delivery to the stack runs on the loop thread and not on Air's
    // thread.
    void run() {
        std::unique_lock<std::mutex> lock(m_);
        while (!stop_) {
            if (due_.empty()) {
                cv_.wait(lock);
                continue;
            }
            // The predicate form returns stop_, so true here means shutdown, not a reached
            // deadline.
            if (cv_.wait_until(lock, due_.front().first, [this] { return stop_; })) break;
            // A notify from send_later can wake the thread before the deadline. It then loops and
            // waits again.
            if (std::chrono::steady_clock::now() < due_.front().first) continue;
            // The shared_ptr keeps the frame alive until the posted call runs, after the deque
            // entry is gone.
            auto frame = std::make_shared<std::vector<uint8_t>>(std::move(due_.front().second));
            due_.pop_front();
            engine_post([frame] { netif_deliver_frame(frame->data(), frame->size()); });
        }
    }
};

// Loop thread only: what each device's port received.
struct Port {
    // One decoder per port, because a frame can be split across two port writes.
    EthosDecoder decoder;
    std::vector<uint16_t> sequences;  // of the unacknowledged packets, in order
    // Set if any text frame has the wrong length or header, or carries another device's index. Its
    // sequence is still recorded.
    bool bad = false;
};
// A function-local static that is built on first use. operator[] creates a port's entry on its
// first write.
std::map<uint32_t, Port>& ports() {
    static std::map<uint32_t, Port> p;
    return p;
}
// Set only while the stack test runs. device_port uses it to schedule advertisement answers.
Air* g_air = nullptr;

// Installed as the links' port writer. Text frames are checked as the unacknowledged packets built
// by send_burst. Data frames carry the stack's Ethernet frames, and solicitations among them get a
// delayed advertisement.
void device_port(uint32_t connection, const uint8_t* data, size_t length) {
    int index = static_cast<int>(connection - connection_of(0));
    Port& port = ports()[connection];
    ethos_decode(port.decoder, data, length, [&](uint8_t type, const uint8_t* p, size_t n) {
        if (type == ETHOS_TEXT) {
            // Header bytes: 3, flags 0x80, then the big-endian sequence number. p[4] is the first
            // payload byte, which send_burst filled with the device index.
            if (n != 4 + kPayload || p[0] != 3 || p[1] != 0x80 || p[4] != uint8_t(index)) port.bad = true;
            port.sequences.push_back(static_cast<uint16_t>(p[2] << 8 | p[3]));
        } else if (type == ETHOS_DATA) {
            devsim::Mac mac = device_mac(index);
            // The result is empty for any frame that is not a solicitation for this device's
            // address, so nothing is sent then.
            auto advert = devsim::answer_neighbour_solicitation(p, n, mac, devsim::link_local_of(mac));
            if (!advert.empty()) g_air->send_later(std::move(advert));
        }
    });
}

// A download thread's burst, without acknowledgement.
bool send_burst(int index, std::promise<void>* ready, std::shared_future<void> go) {
    int s = lwip_socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    // Port 60001 + index matches the link's host port, 60000 + order, where order is i + 1. The
    // transmit path routes UDP to a device only from that port.
    local.sin6_port = htons(static_cast<uint16_t>(60001 + index));
    bool ok = s >= 0 && lwip_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    dst.sin6_port = htons(5554);
    dst.sin6_scope_id = 1;
    devsim::Ip6 address = devsim::link_local_of(device_mac(index));
    memcpy(&dst.sin6_addr, address.data(), 16);
    // Every thread signals that its socket is ready and then waits on the shared go, so all 24
    // bursts start at the same moment.
    ready->set_value();
    go.wait();
    // Filled with the index once. Each round overwrites only the 4 header bytes with the sequence
    // k.
    std::vector<uint8_t> packet(4 + kPayload, static_cast<uint8_t>(index));
    for (int k = 0; ok && k < kPackets; ++k) {
        packet[0] = 3;
        packet[1] = 0x80;
        packet[2] = static_cast<uint8_t>(k >> 8);
        packet[3] = static_cast<uint8_t>(k);
        // A short or failed send ends the burst and makes the thread return false.
        ok = lwip_sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
             static_cast<ssize_t>(packet.size());
    }
    if (s >= 0) lwip_close(s);
    return ok;
}

TEST(LinkStack, EveryUnacknowledgedPacketReachesItsPortWithMoreDevicesThanTheNeighbourCache) {
    ASSERT_EQ(kelvo_engine_init(), 0);
    uint8_t host[6] = {};
    // Polls for up to 5 s until netif_host_mac reports a nonzero address before any link is added.
    for (int i = 0; i < 500 && !std::any_of(host, host + 6, [](uint8_t b) { return b != 0; }); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        netif_host_mac(host);
    }
    Air air;
    g_air = &air;
    on_loop<int>([] {
        ethos_set_port_writer(device_port);
        capture_start(false);
        for (int i = 0; i < kDevices; ++i) {
            // Order i + 1 gives host port 60001 + i, the port send_burst binds for device i.
            SerialLink* link = ethos_link_add_detached(connection_of(i), PortKind::BootRomUsb, i + 1);
            link->stage = STAGE_RUNNING;
            // A time-out of 0 turns the silence test off, so links keep sending although these
            // devices never reply to requests.
            link->noResponseMs.store(0);
            devsim::Mac mac = device_mac(i);
            memcpy(link->deviceMac, mac.data(), 6);
        }
        return 0;
    });

    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::promise<void>> ready(kDevices);
    std::vector<std::future<bool>> sent;
    for (int i = 0; i < kDevices; ++i)
        sent.push_back(std::async(std::launch::async, send_burst, i, &ready[i], started));
    // Waits for every socket first, so go releases all the threads together.
    for (auto& r : ready) r.get_future().wait();
    go.set_value();
    // get() joins each thread's result. A false result names the device whose send failed.
    for (int i = 0; i < kDevices; ++i) EXPECT_TRUE(sent[i].get()) << "device " << i << ": a send failed";

    // The ports are read on the loop because only the loop thread touches them.
    auto all_arrived = [] {
        return on_loop<bool>([] {
            for (int i = 0; i < kDevices; ++i)
                if (ports()[connection_of(i)].sequences.size() < size_t(kPackets)) return false;
            return true;
        });
    };
    // Gives up after about 3 s. The exact comparison below then reports how many packets arrived.
    for (int i = 0; i < 300 && !all_arrived(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::vector<uint16_t> inOrder(kPackets);
    for (int k = 0; k < kPackets; ++k) inOrder[k] = static_cast<uint16_t>(k);
    on_loop<int>([&] {
        for (int i = 0; i < kDevices; ++i) {
            const Port& port = ports()[connection_of(i)];
            EXPECT_FALSE(port.bad) << "device " << i << ": a packet for another device or cut short";
            // Exact equality catches loss, duplication and reordering at once.
            EXPECT_EQ(port.sequences, inOrder) << "device " << i << " got " << port.sequences.size();
        }
        capture_stop();
        for (int i = 0; i < kDevices; ++i) ethos_link_remove_detached(connection_of(i));
        // Cleanup runs on the loop before the test returns, so no link or writer outlives Air.
        ethos_set_port_writer(nullptr);
        return 0;
    });
    // Air's destructor runs after this, dropping any advertisement still due.
    g_air = nullptr;
}

// Both ways: a device's address made from its hardware address, and the
// hardware address a frame to it goes to.
TEST(LinkStack, HardwareAddressInsideALinkLocalAddress) {
    // found says whether the address holds a hardware address at all. mac is the expected one.
    struct Case {
        const char* address;
        bool found;
        uint8_t mac[6];
    };
    const Case cases[] = {
        {"fe80::6b:64ff:fe10:7", true, {0x02, 0x6B, 0x64, 0x10, 0x00, 0x07}},
        {"fe80::212:34ff:fe56:789a", true, {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A}},
        {"fe80::1", false, {}},                    // no ff:fe in the middle
        {"fe80:0:0:1:6b:64ff:fe10:7", false, {}},  // not the /64 prefix alone
        {"2001:db8::6b:64ff:fe10:7", false, {}},
        {"ff02::1:ff10:7", false, {}},
    };
    // Worked case: the interface id of fe80::6b:64ff:fe10:7 is 00 6b 64 ff fe 10 00 07. Dropping
    // ff:fe and flipping the 0x02 bit of the first byte gives 02:6B:64:10:00:07.
    for (const Case& c : cases) {
        uint8_t address[16];
        // inet_pton returns 1 only for a valid address.
        ASSERT_EQ(inet_pton(AF_INET6, c.address, address), 1) << c.address;
        uint8_t mac[6] = {};
        EXPECT_EQ(link_local_mac(address, mac), c.found) << c.address;
        if (!c.found) continue;
        EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.address;
        // The reverse must print the same text, so link_local_text uses the compressed form given
        // in the cases.
        EXPECT_EQ(link_local_text(c.mac), c.address) << "the other way";
    }
}

}  // namespace
