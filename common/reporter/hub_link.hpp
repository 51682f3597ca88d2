#pragma once
// What the sender and the receiver both do to reach their hub: find one by
// mDNS when none is given, and start the reporter toward it.
#include <string>
#include <vector>

#include "common/audio/device_info.hpp"
#include "common/reporter/hub_reporter.hpp"

namespace tw {

inline constexpr int kHubBrowseMs = 800;

// "ip:port" of the first hub that answers a browse of kHubBrowseMs; empty
// when none does.
std::string browse_hub_address();

// Hands the reporter the endpoint's devices and starts it toward `hub`
// ("ip[:port]", split at its last ':'); `settings` carry everything else.
// False when it did not start: the caller says so.
bool start_hub_reporter(HubReporter& reporter, const std::string& hub, HubReporter::Settings settings,
                        const std::vector<DeviceInfo>& devices, HubReporter::DeviceIndexFn device_index);

}  // namespace tw
