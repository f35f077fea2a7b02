// Tests that link the engine's internals: a port (a pseudo-terminal standing
// in) opened on the running engine loop, known by its connection identifier.
#pragma once

#include <cstdint>
#include <future>
#include <string>

#include "on_loop.h"
#include "port/serial_io.h"

namespace loop_port_detail {
inline std::promise<uint32_t>*& opened() {
    static std::promise<uint32_t>* promise = nullptr;
    return promise;
}
inline bool on_opened(const SerialOpenResult& r) {
    opened()->set_value(r.opened ? r.handle : 0);
    return r.opened;
}
}  // namespace loop_port_detail

// Opens `path` on the loop thread and waits for the open: the port's
// connection identifier, 0 when it failed. One open at a time.
inline uint32_t open_port_on_loop(const std::string& path) {
    std::promise<uint32_t> opened;
    loop_port_detail::opened() = &opened;
    auto handle = opened.get_future();
    on_loop<int>([path] {
        port_queue_open(path, path, 115200, loop_port_detail::on_opened);
        return 0;
    });
    uint32_t h = handle.get();
    loop_port_detail::opened() = nullptr;
    return h;
}
