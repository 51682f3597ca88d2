#pragma once
// What the receiver does with the hub's datagrams, handed over by its hub
// reporter: ASSIGNMENTs go to the route state, COMMANDs select the output
// device or mute.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/protocol/datagrams.hpp"
#include "receiver/hub_route_state.hpp"

namespace tw {

// The receiver state the hub may change, owned by the main program.
struct HubPacketTargets {
    HubRouteState& route;
    std::atomic<int>& pending_device_index;  // -1: no request
    std::atomic<bool>& muted;
    std::string own_uuid;
};

void handle_hub_packet(const HubPacketTargets& targets, const TWPacketHeader& header, const uint8_t* payload,
                       size_t length);

}  // namespace tw
