/*
 * Opens a UDP socket on all local addresses, closing it again if binding fails.
 */
#include "common/protocol/udp_socket.hpp"

namespace tw {

bool bind_udp_socket(net::Socket& out, uint16_t port) {
    out = net::open_udp();
    if (out == net::kInvalidSocket) return false;
    if (net::bind_socket(out, 0, port, false)) return true;
    net::close_socket(out);
    return false;
}

}  // namespace tw
