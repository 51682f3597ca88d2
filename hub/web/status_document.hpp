#pragma once
// The /api/status document: the hub, then every receiver and every sender of
// the inventory, sorted by role and name, with each receiver's route.
#include <cstdint>
#include <string>

#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"

namespace tw {

// What /api/status tells about the hub itself.
struct HubFacts {
    std::string uuid;
    std::string host_label;
    std::string config_path;
    int64_t start_ms = 0;  // a reading of the registry's clock at start-up
};

// Compact JSON, members in byte order, as the JSON library would write the
// same document. Safe to call from many threads at once.
std::string status_document(const EndpointRegistry& registry, const HubConfig& config, const HubFacts& hub);

}  // namespace tw
