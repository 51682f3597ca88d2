/*
 * Keeps the receiver's current list of senders behind one mutex. An update replaces the list whole
 * and raises a generation number, by which a reader can notice a change without comparing lists.
 */
#include "receiver/hub_route_state.hpp"

namespace tw {

void HubRouteState::set_own_uuid(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex);
    own_uuid = uuid;
}

bool HubRouteState::apply_route_update(const TWPacketHeader& header, const uint8_t* payload, size_t length) {
    if (read_header(header).type != kPacketAssignment) return false;
    AssignmentInfo a;
    if (!parse_assignment(payload, length, a)) return false;
    std::vector<AssignedSender> next;
    for (const RouteEntryInfo& e : a.entries)
        if (!e.ip.empty() && e.port != 0) next.push_back({e.ip, e.port});

    std::lock_guard<std::mutex> lock(mutex);
    // While own_uuid is empty, an assignment for any receiver is accepted.
    if (!own_uuid.empty() && own_uuid != a.uuid) return false;
    // Repeating the same assignment leaves the generation alone, yet still returns true. The test
    // for 0 makes the first accepted one count as a change even if it names no sender.
    if (next != senders || a.has_route != active || generation_ == 0) {
        senders = std::move(next);
        active = a.has_route;
        ++generation_;
    }
    return true;
}

bool HubRouteState::primary_route(AssignedSender* out) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (senders.empty()) return false;
    if (out) *out = senders.front();
    return true;
}

uint64_t HubRouteState::generation() const {
    std::lock_guard<std::mutex> lock(mutex);
    return generation_;
}

bool HubRouteState::route_active() const {
    std::lock_guard<std::mutex> lock(mutex);
    return active;
}

}  // namespace tw
