// The transports a script runs over: a target's "tcp:" or "udp:" picks one.
#include "flash/script/script_runner.h"

#include "flash/requests/tcp_transport.h"
#include "flash/requests/udp_transport.h"

std::unique_ptr<Transport> script_open_transport(bool tcp, const std::string& host, int port,
                                                 std::string& error) {
    return tcp ? tcp::OpenTransport(host, port, &error) : udp::OpenTransport(host, port, &error);
}
