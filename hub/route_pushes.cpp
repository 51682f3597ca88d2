#include "hub/route_pushes.hpp"

#include <algorithm>

#include "common/protocol/datagrams.hpp"
#include "hub/hub_datagrams.hpp"

namespace tw {

namespace {

bool first_choice_unheard(const EndpointRegistry& registry, const Route& route) {
    const std::vector<std::string> senders = senders_in_order(route);
    return !senders.empty() && !sender_registered(registry, senders.front());
}

// A new name alone changes nothing that the receiver plays.
bool same_senders(const Route* before, const std::optional<Route>& now) {
    if (!before || !now) return !before && !now;
    return before->primary_sender_uuid == now->primary_sender_uuid &&
           before->fallback_sender_uuids == now->fallback_sender_uuids;
}

}  // namespace

bool in_warmup(const EndpointRegistry& registry, WarmupEnd end) { return end && registry.now_ms() < *end; }

bool held_back_in_warmup(const HubConfig& config, const EndpointRegistry& registry, WarmupEnd end,
                         const std::string& receiver_uuid) {
    if (!in_warmup(registry, end)) return false;
    std::optional<Route> route = config.find_route(receiver_uuid);
    return route && first_choice_unheard(registry, *route);
}

std::vector<std::string> receivers_routed_to(const std::vector<Route>& routes, const std::string& sender_uuid) {
    std::vector<std::string> receivers;
    for (const Route& r : routes) {
        const std::vector<std::string> senders = senders_in_order(r);
        if (std::find(senders.begin(), senders.end(), sender_uuid) != senders.end())
            receivers.push_back(r.receiver_uuid);
    }
    return receivers;
}

void push_routes_change(const SocketHandle& socket, const HubConfig& config, const EndpointRegistry& registry,
                        WarmupEnd end, const std::vector<Route>& before) {
    for (const Endpoint& e : registry.snapshot()) {
        if (e.status.role != kRoleReceiver) continue;
        if (held_back_in_warmup(config, registry, end, e.uuid) &&
            same_senders(find_route_in(before, e.uuid), config.find_route(e.uuid)))
            continue;
        send_assignment(socket, config, registry, e.uuid);
    }
}

}  // namespace tw
