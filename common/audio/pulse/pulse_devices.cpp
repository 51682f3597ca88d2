#include "common/audio/pulse/pulse_devices.hpp"

#include <pulse/introspect.h>

#include "common/audio/device_layer.hpp"

namespace tw::pulse {
namespace {

struct Listing {
    DeviceFlow flow = DeviceFlow::render;
    std::string default_name;
    std::vector<DeviceInfo> devices;
};

template <typename Info>
void add_device(Listing& out, const Info& info) {
    DeviceInfo d;
    d.name = info.description ? info.description : "";
    d.id = info.name ? info.name : "";
    d.channels = info.sample_spec.channels;
    d.sample_rate = info.sample_spec.rate;
    d.flow = out.flow;
    d.is_default = !d.id.empty() && d.id == out.default_name;
    out.devices.push_back(std::move(d));
}

void on_server(pa_context*, const pa_server_info* info, void* user) {
    auto* out = static_cast<Listing*>(user);
    if (!info) return;
    const char* name = out->flow == DeviceFlow::capture ? info->default_source_name : info->default_sink_name;
    out->default_name = name ? name : "";
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    if (eol == 0 && info) add_device(*static_cast<Listing*>(user), *info);
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    if (eol == 0 && info) add_device(*static_cast<Listing*>(user), *info);
}

}  // namespace

std::vector<DeviceInfo> list_endpoints(PulseConnection& connection, DeviceFlow flow) {
    Listing out;
    out.flow = flow;
    pa_context* c = connection.context();
    // Without the server's defaults the list still stands, with no default mark.
    connection.finish(pa_context_get_server_info(c, on_server, &out));
    bool listed = flow == DeviceFlow::capture ? connection.finish(pa_context_get_source_info_list(c, on_source, &out))
                                              : connection.finish(pa_context_get_sink_info_list(c, on_sink, &out));
    if (!listed) return {};
    return out.devices;
}

std::optional<DeviceInfo> find_endpoint(PulseConnection& connection, const std::string& id) {
    if (id.empty()) return std::nullopt;
    // Sinks and sources share one name space on the server, so a name is one device.
    for (DeviceFlow flow : {DeviceFlow::render, DeviceFlow::capture}) {
        for (DeviceInfo& d : list_endpoints(connection, flow)) {
            if (d.id == id) return std::move(d);
        }
    }
    return std::nullopt;
}

}  // namespace tw::pulse

namespace tw {

std::vector<DeviceInfo> enumerate_endpoints(DeviceFlow flow) {
    pulse::PulseConnection connection;
    if (!connection.connect()) return {};
    return pulse::list_endpoints(connection, flow);
}

std::optional<DeviceInfo> device_by_id(const std::string& id) {
    if (id.empty()) return std::nullopt;
    pulse::PulseConnection connection;
    if (!connection.connect()) return std::nullopt;
    return pulse::find_endpoint(connection, id);
}

const char* audio_backend_name() { return "Linux/PulseAudio"; }

}  // namespace tw
