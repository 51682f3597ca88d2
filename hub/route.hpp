#pragma once
// One receiver's route: the senders it should play, in order of preference.
#include <string>
#include <vector>

namespace tw {

struct Route {
    std::string receiver_uuid;
    std::string receiver_name;
    std::string primary_sender_uuid;  // "" for no primary
    std::vector<std::string> fallback_sender_uuids;

    bool operator==(const Route&) const = default;
};

// The route's senders in order of preference: the primary when there is one,
// then the fallbacks (repeats kept).
std::vector<std::string> senders_in_order(const Route& route);

// The receiver's route in a list: the first one for its UUID; null when none.
const Route* find_route_in(const std::vector<Route>& routes, const std::string& receiver_uuid);

}  // namespace tw
