#pragma once
#include <cstdint>
#include <string>

#include "common/protocol/datagrams.hpp"

namespace tw {

// What a sender or receiver reports in one STATUS. The hub keeps the last one
// of each endpoint, decoded from the datagram, with role and state as sent.
struct HubStatusSnapshot {
    uint8_t role = 0;            // 0 sender, 1 receiver
    uint8_t state = kStateIdle;  // an EndpointState
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    std::string current_peer_ip;  // a receiver's current sender; empty for a sender
    uint16_t current_peer_port = 0;
    float peak_l = 0.0f;  // 0.0 to 1.0 (decoded by the hub: up to about 2.0)
    float peak_r = 0.0f;
    uint64_t packets_rx = 0;
    uint64_t packets_lost = 0;
    bool muted = false;
};

}  // namespace tw
