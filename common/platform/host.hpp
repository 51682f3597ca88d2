#pragma once
// Facts about this machine and this process.
#include <cstdint>
#include <string>
#include <vector>

namespace tw::host {

// The computer's name; empty when it cannot be read.
std::string computer_name();

// Full path of the running executable; empty when it cannot be read.
std::string executable_path();

struct InterfaceAddress {
    std::string interface_name;
    uint32_t ip_be = 0;  // network byte order
    bool loopback = false;
};
// IPv4 addresses of the interfaces that are up and running, in the system's order.
std::vector<InterfaceAddress> ipv4_interface_addresses();

}  // namespace tw::host
