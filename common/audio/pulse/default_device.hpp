#pragma once
// Which endpoint counts as the default. Every client of the sound server
// takes PULSE_SINK and PULSE_SOURCE as its own default device, in place of
// the server's, so that programs on one machine can each have their own
// without moving the streams of all the others.
#include <string>
#include <vector>

#include "common/audio/device_info.hpp"

namespace tw::pulse {

// The variable that names the user's default of that direction.
const char* default_device_variable(DeviceFlow flow);

struct DefaultChoice {
    std::string id;       // the default endpoint's id; empty: none is marked
    std::string warning;  // a line for stderr when the variable names no endpoint of that direction
};

// The endpoint of `flow` in `devices` that the variable's value (null when it
// is unset) names, else the server's default. An empty value names nothing.
DefaultChoice choose_default(DeviceFlow flow, const std::string& server_default, const char* variable_value,
                             const std::vector<DeviceInfo>& devices);

}  // namespace tw::pulse
