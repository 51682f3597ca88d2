// Which endpoint is the default: the one the user's variable names, where it
// names one of that direction, else the server's.
#include "common/audio/pulse/default_device.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tw::pulse {
namespace {

DeviceInfo endpoint(const char* id, DeviceFlow flow) { return DeviceInfo{id, id, 2, 48000, flow, false}; }

TEST(DefaultDevice, VariableNamesTheDefaultWhereItNamesADeviceOfItsDirection) {
    const std::vector<DeviceInfo> devices = {
        endpoint("speakers", DeviceFlow::render),          endpoint("kitchen", DeviceFlow::render),
        endpoint("speakers.monitor", DeviceFlow::capture), endpoint("kitchen.monitor", DeviceFlow::capture),
        endpoint("line_in", DeviceFlow::capture),
    };
    const std::string sink_missing = "; using the server's default sink\n";
    const std::string source_missing = "; using the server's default source\n";
    struct Case {
        const char* what;
        DeviceFlow flow;
        std::string server_default;
        std::optional<std::string> value;  // nothing: unset
        std::string id, warning;
    };
    const Case cases[] = {
        {"unset", DeviceFlow::render, "speakers", std::nullopt, "speakers", ""},
        {"empty names nothing", DeviceFlow::render, "speakers", "", "speakers", ""},
        {"a sink", DeviceFlow::render, "speakers", "kitchen", "kitchen", ""},
        {"the server's own", DeviceFlow::render, "speakers", "speakers", "speakers", ""},
        {"a sink, with no server default", DeviceFlow::render, "", "kitchen", "kitchen", ""},
        {"missing", DeviceFlow::render, "speakers", "attic", "speakers",
         "No sink named 'attic' (PULSE_SINK)" + sink_missing},
        {"missing, with no server default", DeviceFlow::render, "", "attic", "",
         "No sink named 'attic' (PULSE_SINK)" + sink_missing},
        {"names are exact", DeviceFlow::render, "speakers", "Kitchen", "speakers",
         "No sink named 'Kitchen' (PULSE_SINK)" + sink_missing},
        {"a source in PULSE_SINK", DeviceFlow::render, "speakers", "line_in", "speakers",
         "No sink named 'line_in' (PULSE_SINK)" + sink_missing},
        {"a monitor in PULSE_SINK", DeviceFlow::render, "speakers", "kitchen.monitor", "speakers",
         "No sink named 'kitchen.monitor' (PULSE_SINK)" + sink_missing},
        {"a source", DeviceFlow::capture, "speakers.monitor", "line_in", "line_in", ""},
        {"a monitor is a source", DeviceFlow::capture, "line_in", "kitchen.monitor", "kitchen.monitor", ""},
        {"a sink in PULSE_SOURCE", DeviceFlow::capture, "line_in", "kitchen", "line_in",
         "No source named 'kitchen' (PULSE_SOURCE)" + source_missing},
        {"a name that would drive the terminal", DeviceFlow::render, "speakers", "\x1b]0;x\x07\xff", "speakers",
         "No sink named '?]0;x?\?' (PULSE_SINK)" + sink_missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DefaultChoice got =
            choose_default(c.flow, c.server_default, c.value ? c.value->c_str() : nullptr, devices);
        EXPECT_EQ(got.id, c.id);
        EXPECT_EQ(got.warning, c.warning);
    }
}

}  // namespace
}  // namespace tw::pulse
