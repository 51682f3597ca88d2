#include "hub/route.hpp"

#include <algorithm>

namespace tw {

std::vector<std::string> senders_in_order(const Route& route) {
    std::vector<std::string> senders;
    if (!route.primary_sender_uuid.empty()) senders.push_back(route.primary_sender_uuid);
    senders.insert(senders.end(), route.fallback_sender_uuids.begin(), route.fallback_sender_uuids.end());
    return senders;
}

const Route* find_route_in(const std::vector<Route>& routes, const std::string& receiver_uuid) {
    auto it =
        std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.receiver_uuid == receiver_uuid; });
    return it == routes.end() ? nullptr : &*it;
}

}  // namespace tw
