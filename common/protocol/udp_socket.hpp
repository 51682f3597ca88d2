#pragma once
#include <cstdint>

#include "common/platform/net.hpp"

namespace tw {

// Opens an IPv4 UDP socket bound to 0.0.0.0:port (0: an ephemeral port). On
// failure `out` is left invalid and nothing stays open. No address reuse: a
// fixed port held by another program must fail here, not split the traffic.
bool bind_udp_socket(net::Socket& out, uint16_t port);

}  // namespace tw
