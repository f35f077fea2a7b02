// A link's download thread: started once the hello exchange is done, it runs
// the device's download script (the flashing client) against the device's
// link-local address ("udp:" and the address) with the port's kind, and
// posts its end to the loop, which joins it. An acked link lends it the
// port's reading for its life (thread_reader.h).
#pragma once

#include <cstdint>

#include "link/thread_reader.h"
#include "port/port_kind.h"

struct SerialLink;

// The runner a download thread runs: the flashing client, or a test's.
using LinkScriptRunner = int (*)(const char* target, PortKind kind, uint32_t connectionId, uint16_t localPort);

// Run on the loop thread once the download thread has ended (or could not
// start), with the script's result in the link's jobResult.
using DownloadEnded = void (*)(SerialLink* link);

// Loop thread: a thread that runs `run` for the link's current device
// address, the port's reading lent to it with `read` as the link's entry for
// what is read; when no thread can be made the download ends at once as a
// failure. Either way `ended` follows on the loop.
void download_thread_start(SerialLink& link, LinkScriptRunner run, LinkRead read, DownloadEnded ended);

// Loop thread, once the thread has posted its end: joined, and the port's
// reading taken back.
void download_thread_join(SerialLink& link);
