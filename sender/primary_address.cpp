#include "sender/primary_address.hpp"

#include <cstdint>

#include "common/platform/net.hpp"

namespace tw {

std::string primary_ipv4_of(const std::vector<host::InterfaceAddress>& addresses) {
    for (const host::InterfaceAddress& a : addresses) {
        const uint32_t ip = net::net_to_host32(a.ip_be);
        const bool loopback = (ip >> 24) == 127;
        const bool link_local = (ip >> 16) == 0xA9FE;
        if (!loopback && !link_local) return net::ipv4_to_string(a.ip_be);
    }
    return "localhost";
}

std::string primary_ipv4() { return primary_ipv4_of(host::ipv4_interface_addresses()); }

}  // namespace tw
