#include "common/reporter/hub_link.hpp"

#include <utility>

#include "common/mdns/mdns_browser.hpp"
#include "common/protocol/hub_address.hpp"

namespace tw {

std::string browse_hub_address() {
    const std::vector<MdnsPeer> hubs = browse_hub(kHubBrowseMs);
    if (hubs.empty()) return {};
    return hubs.front().ip + ":" + std::to_string(hubs.front().port);
}

bool start_hub_reporter(HubReporter& reporter, const std::string& hub, HubReporter::Settings settings,
                        const std::vector<DeviceInfo>& devices, HubReporter::DeviceIndexFn device_index) {
    std::vector<EndpointDevice> list;
    for (const DeviceInfo& d : devices) list.push_back({d.name, static_cast<uint8_t>(d.channels), d.is_default});
    reporter.set_devices(std::move(list), std::move(device_index));
    const HubAddress address = split_hub_address_at_last_colon(hub);
    settings.hub_ip = address.ip;
    settings.hub_port = address.port;
    return reporter.start(std::move(settings));
}

}  // namespace tw
