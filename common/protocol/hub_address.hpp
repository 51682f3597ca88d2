#pragma once
// A hub address as the user writes it, "ip[:port]", split into its parts.
// Pure text: nothing is resolved or checked here.
#include <cstdint>
#include <string>

#include "common/protocol/default_ports.hpp"

namespace tw {

struct HubAddress {
    std::string ip;
    uint16_t port = kDefaultHubPort;  // the port of a text without ':'
};

// Both take the port as the C library's atol reads it, modulo 65536.
// The receiver's one-shot assignment query splits at the first ':'.
HubAddress split_hub_address_at_first_colon(const std::string& text);
// The hub reporter, in the sender and the receiver, splits at the last ':'.
HubAddress split_hub_address_at_last_colon(const std::string& text);

}  // namespace tw
