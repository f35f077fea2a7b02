// The link floor: a framed serial link to each device opened in download
// mode. "ethos", the prefix of this floor's names, is Ethernet over serial:
// the link's framing (ethos_frame.h) carries Ethernet frames and a few link
// messages (device text, a hello exchange of hardware addresses, progress)
// in flag-delimited frames on the serial line. Over it a link wakes the
// device's boot ROM, exchanges hardware addresses with it, then runs the
// device's download thread, which talks to the device through the network
// stack (netif.h) and the link.
//
// This header declares the link's state machine (ethos_link.cpp), what the
// floors above call to make, close and feed a link. The link's record:
// serial_link.h; the list of links: link_list.h; a link's writes to its
// port: link_port.h; the download thread and its reader: download_thread.h,
// thread_reader.h; frames from the stack to the links: ethos_transmit.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>

#include "link/download_thread.h"
#include "port/port_kind.h"

struct SerialLink;

// What a link tells the device table, which stands above it: handed down by
// the engine at init. Unset, the link tells nobody. The port it reads and
// writes stands below it (port/serial_io.h), called directly.
struct LinkDeviceHooks {
    void (*linkClosed)(uint32_t connectionId) = nullptr;  // the device table closes the port
    void (*setStatus)(uint32_t connectionId, const std::string& status) = nullptr;
    int (*postProgress)(uint32_t connectionId, uint32_t percentage) = nullptr;  // any thread
};
void ethos_link_set_device_hooks(const LinkDeviceHooks& hooks);

// Loop thread: run when the last link has closed (set by the engine at init).
void ethos_link_set_all_closed_handler(void (*handler)());
// The flashing client a download thread runs, handed down by the engine at
// init (the link stands below it); a test's runner, when set, runs instead.
void ethos_set_engine_script_runner(LinkScriptRunner runner);
void ethos_set_script_runner(LinkScriptRunner runner);

// Loop thread: a link for the port of `connectionId`, created once the port
// is open in download mode; `kind` is the port's, `order` fixes the local UDP
// port of its download thread.
void ethos_link_create(uint32_t connectionId, PortKind kind, int32_t order);

// Why a link closes: its port went away, or the host stops the engine.
enum class LinkClose : uint8_t { PortGone, HostStop };

// Loop thread: closes the link of `connectionId`; once it has left the link
// list the device table closes the port (device_on_link_closed). A download
// still running ends FAILED, except one whose script succeeded while its port
// went away (a device that reboots at the end of its list).
void ethos_link_close(uint32_t connectionId, LinkClose why);

// Loop thread: bytes read from the port of `connectionId` in download mode;
// they reach the link's one entry for what is read from its port, the same
// that its download thread's reader is handed.
void ethos_receive(uint32_t connectionId, const uint8_t* data, size_t length);

// Any thread: the device on the port of `connectionId` reports `percentage`
// of progress. The one way progress reaches the device table, whether it
// came in a progress frame or in a reply the flashing client read.
void ethos_link_post_progress(uint32_t connectionId, uint32_t percentage);

// Download threads: the no-response time-out of the link of `connectionId`
// in milliseconds (0 turns the silence test off); nothing without a link.
void ethos_link_set_timeout(uint32_t connectionId, int32_t milliseconds);
// Download threads: the script of `connectionId` has written its images; its
// result stands whoever answers on the port from now on.
void ethos_link_result_stands(uint32_t connectionId);

// Tests only: a record in the list without loop handles, and its removal.
SerialLink* ethos_link_add_detached(uint32_t connectionId, PortKind kind, int32_t order);
void ethos_link_remove_detached(uint32_t connectionId);
