#include "common/audio/pulse/default_device.hpp"

#include "common/text/terminal_text.hpp"

namespace tw::pulse {

const char* default_device_variable(DeviceFlow flow) {
    return flow == DeviceFlow::capture ? "PULSE_SOURCE" : "PULSE_SINK";
}

DefaultChoice choose_default(DeviceFlow flow, const std::string& server_default, const char* variable_value,
                             const std::vector<DeviceInfo>& devices) {
    if (!variable_value || !*variable_value) return {server_default, ""};
    const std::string wanted = variable_value;
    for (const DeviceInfo& d : devices) {
        // A monitor is a source: it is no sink, whatever sink its name starts with.
        if (d.flow == flow && d.id == wanted) return {wanted, ""};
    }
    const char* kind = flow == DeviceFlow::capture ? "source" : "sink";
    return {server_default, std::string("No ") + kind + " named '" + terminal_safe(wanted) + "' (" +
                                default_device_variable(flow) + "); using the server's default " + kind + "\n"};
}

}  // namespace tw::pulse
