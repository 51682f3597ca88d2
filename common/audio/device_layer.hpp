#pragma once
// The local audio endpoints as the sound server lists them. Every call opens
// and closes its own connection, so any thread may call these.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/audio/device_info.hpp"

namespace tw {

// The endpoints of one direction (DeviceFlow::render: sinks, DeviceFlow::capture: sources,
// monitors included) in the server's own order, with the user's default
// marked. Empty when there are none or no sound server can be reached (said
// once per process on stderr).
std::vector<DeviceInfo> enumerate_endpoints(DeviceFlow flow);

// The endpoint whose id is `id`, of either direction; nothing when it is
// unknown, empty, or the server cannot be reached.
std::optional<DeviceInfo> device_by_id(const std::string& id);

// Shown in the programs' banners.
const char* audio_backend_name();

}  // namespace tw
