#include "hub/hub_config.hpp"

#include <algorithm>

#include "hub/routes_file.hpp"

namespace tw {

std::optional<Route> HubConfig::find_route(const std::string& receiver_uuid) const {
    std::lock_guard<std::mutex> lock(mutex);
    const Route* route = find_route_in(routes, receiver_uuid);
    if (!route) return std::nullopt;
    return *route;
}

void HubConfig::copy_routes(std::vector<Route>& out) const {
    std::lock_guard<std::mutex> lock(mutex);
    out = routes;
}

void HubConfig::update_receiver_name(const std::string& receiver_uuid, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.receiver_uuid == receiver_uuid; });
    if (it != routes.end()) it->receiver_name = name;
}

// Kept apart from to_json because std::mutex is not recursive: a caller already holding the lock
// would deadlock there.
nlohmann::json HubConfig::to_json_unlocked() const {
    nlohmann::json list = nlohmann::json::array();
    for (const Route& r : routes) {
        list.push_back({{"receiver_uuid", r.receiver_uuid},
                        {"receiver_name", r.receiver_name},
                        {"primary_sender_uuid", r.primary_sender_uuid},
                        {"fallback_sender_uuids", r.fallback_sender_uuids}});
    }
    return {{"version", 1}, {"routes", std::move(list)}};
}

nlohmann::json HubConfig::to_json() const {
    std::lock_guard<std::mutex> lock(mutex);
    return to_json_unlocked();
}

bool HubConfig::apply_json(const nlohmann::json& document, std::string* err, std::vector<Route>* replaced) {
    std::vector<Route> next;
    if (!parse_routes(document, next, err)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        routes.swap(next);
    }
    if (replaced) *replaced = std::move(next);
    return true;
}

}  // namespace tw
