#pragma once
// The route that the hub pushed for this receiver: its senders in order of
// preference and whether the hub has a route at all. Written by the hub
// reporter's thread, read by the console loop, which acts when the
// generation moves.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/protocol/datagrams.hpp"

namespace tw {

struct AssignedSender {
    std::string ip;  // dotted IPv4 text, at most 16 characters
    uint16_t port = 0;

    bool operator==(const AssignedSender&) const = default;
};

class HubRouteState {
public:
    HubRouteState() = default;
    HubRouteState(const HubRouteState&) = delete;
    HubRouteState& operator=(const HubRouteState&) = delete;

    // Set right after construction; ASSIGNMENTs for other UUIDs are then rejected.
    void set_own_uuid(const std::string& uuid);

    // Takes an ASSIGNMENT for this receiver; true when accepted (changed or
    // not). The generation moves on the first accepted one and on every
    // change of the usable senders or of the has-route flag.
    bool apply_route_update(const TWPacketHeader& header, const uint8_t* payload, size_t length);

    // True when there is a sender; then the first is copied to *out (if given).
    bool primary_route(AssignedSender* out) const;
    uint64_t generation() const;
    bool route_active() const;

private:
    mutable std::mutex mutex;
    std::string own_uuid;
    std::vector<AssignedSender> senders;  // at most 4, primary first
    bool active = false;
    uint64_t generation_ = 0;
};

}  // namespace tw
