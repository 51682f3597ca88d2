#pragma once
// The LAN address the banner and the AAC URL show.
#include <string>
#include <vector>

#include "common/platform/host.hpp"

namespace tw {

// The first address, in the system's order, outside 127.0.0.0/8 and
// 169.254.0.0/16; "localhost" when there is none.
std::string primary_ipv4_of(const std::vector<host::InterfaceAddress>& addresses);
// The same over the interfaces that are up.
std::string primary_ipv4();

}  // namespace tw
