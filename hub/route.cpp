#include "hub/route.hpp"

namespace tw {

std::vector<std::string> senders_in_order(const Route& route) {
    std::vector<std::string> senders;
    if (!route.primary_sender_uuid.empty()) senders.push_back(route.primary_sender_uuid);
    senders.insert(senders.end(), route.fallback_sender_uuids.begin(), route.fallback_sender_uuids.end());
    return senders;
}

}  // namespace tw
