// One device's download script, run on its download thread.
#pragma once

#include <cstdint>

#include "port/port_kind.h"

// `target` is "udp:" followed by the device's link-local address; `kind` is
// the kind of the device's port, which decides how sparse data goes. 0 on success; 1 when the script did not start, a command failed
// or is unknown; -1 when an image failed to load or a "boot" image failed to
// download or verify; an upload's own result when an "upload" failed.
int device_run_script(const char* target, PortKind kind, uint32_t connectionId, uint16_t localPort);
