#pragma once
// The receiver's one question to the hub at start, before it has a sender:
// one REGISTER from a socket of its own, then a wait for the ASSIGNMENT.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/clock.hpp"
#include "common/platform/net.hpp"

namespace tw {

struct BootstrapResult {
    bool answered = false;  // an ASSIGNMENT for this receiver came in time
    std::string ip;         // its first sender; empty when it named none
    uint16_t port = 0;
};

// Whether a datagram is the hub's answer for `uuid`: from the hub's address
// and port, an ASSIGNMENT whose stated payload is all there. Then `out` is
// answered and holds entry 0 when there is one.
bool read_bootstrap_answer(const net::Ipv4Address& from, const net::Ipv4Address& hub, const uint8_t* datagram,
                           size_t len, const std::string& uuid, BootstrapResult& out);

BootstrapResult hub_bootstrap(const std::string& hub_ip, uint16_t hub_port, const std::string& uuid,
                              const std::string& hostname, const std::string& name, int timeout_ms,
                              const NowMs& now = steady_now_ms);

}  // namespace tw
