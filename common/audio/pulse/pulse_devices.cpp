#include "common/audio/pulse/pulse_devices.hpp"

#include <pulse/introspect.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "common/audio/device_layer.hpp"
#include "common/audio/pulse/default_device.hpp"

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
    out.devices.push_back(std::move(d));
}

void on_server(pa_context*, const pa_server_info* info, void* user) {
    auto* out = static_cast<Listing*>(user);
    if (!info) return;
    const char* name = out->flow == DeviceFlow::capture ? info->default_source_name : info->default_sink_name;
    out->default_name = name ? name : "";
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    // A nonzero eol marks the end of the list or an error and brings no device.
    if (eol == 0 && info) add_device(*static_cast<Listing*>(user), *info);
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    if (eol == 0 && info) add_device(*static_cast<Listing*>(user), *info);
}

// A name that is no device stays for the whole run: said once for each
// value, not at every listing.
void say_once(DeviceFlow flow, const char* value, const std::string& line) {
    static std::mutex mutex;
    static std::set<std::pair<DeviceFlow, std::string>> said;
    std::lock_guard<std::mutex> lock(mutex);
    if (said.emplace(flow, value).second) std::fputs(line.c_str(), stderr);
}

// The devices of one direction with the default marked; false when the
// server did not list them.
bool list_marked(PulseConnection& connection, DeviceFlow flow, bool say, std::vector<DeviceInfo>& devices) {
    Listing out;
    out.flow = flow;
    pa_context* c = connection.context();
    // Without the server's defaults the list still stands, with no default mark.
    connection.finish(pa_context_get_server_info(c, on_server, &out));
    bool listed = flow == DeviceFlow::capture ? connection.finish(pa_context_get_source_info_list(c, on_source, &out))
                                              : connection.finish(pa_context_get_sink_info_list(c, on_sink, &out));
    if (!listed) return false;
    const char* value = std::getenv(default_device_variable(flow));
    const DefaultChoice choice = choose_default(flow, out.default_name, value, out.devices);
    if (say && !choice.warning.empty()) say_once(flow, value, choice.warning);
    for (DeviceInfo& d : out.devices) d.is_default = !d.id.empty() && d.id == choice.id;
    devices = std::move(out.devices);
    return true;
}

}  // namespace

std::vector<DeviceInfo> list_endpoints(PulseConnection& connection, DeviceFlow flow) {
    std::vector<DeviceInfo> devices;
    list_marked(connection, flow, true, devices);
    return devices;
}

std::optional<DeviceInfo> find_endpoint(PulseConnection& connection, const std::string& id) {
    if (id.empty()) return std::nullopt;
    // Sinks and sources share one name space on the server, so a name is one
    // device. Opening one of them says nothing of the other direction's variable.
    for (DeviceFlow flow : {DeviceFlow::render, DeviceFlow::capture}) {
        std::vector<DeviceInfo> devices;
        if (!list_marked(connection, flow, false, devices)) continue;
        for (DeviceInfo& d : devices) {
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
    // Checked before connecting, so an empty id costs no connection attempt.
    if (id.empty()) return std::nullopt;
    pulse::PulseConnection connection;
    if (!connection.connect()) return std::nullopt;
    return pulse::find_endpoint(connection, id);
}

const char* audio_backend_name() { return "Linux/PulseAudio"; }

}  // namespace tw
