#pragma once
// Device queries on a connection that the caller already holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/audio/device_info.hpp"
#include "common/audio/pulse/pulse_connection.hpp"

namespace tw::pulse {

// Sinks (DeviceFlow::render) or sources (DeviceFlow::capture) in the server's
// order. The default marked is the one PULSE_SINK or PULSE_SOURCE names where
// that is a device of the direction, else the server's; a name that is none
// is said once on stderr.
std::vector<DeviceInfo> list_endpoints(PulseConnection& connection, DeviceFlow flow);

// The sink or source named `id`, marked as the list marks it (and quietly).
std::optional<DeviceInfo> find_endpoint(PulseConnection& connection, const std::string& id);

}  // namespace tw::pulse
