#pragma once
// The device list under the status view: one row per device, the current one
// marked, a failed one with its status text instead of its format.
#include <cstdio>
#include <string>
#include <vector>

#include "common/audio/device_info.hpp"

namespace tw {

// The width of a device name in the device list and the input-device picker.
inline constexpr size_t kDeviceNameColumns = 40;

// flow decides the heading: DeviceFlow::capture "Input device", DeviceFlow::render "Output
// device". status holds one text per device ("" for none). Does not flush:
// the caller flushes once per redraw.
void draw_device_list(const std::vector<DeviceInfo>& devices, int current, const std::vector<std::string>& status,
                      DeviceFlow flow, std::FILE* out = stdout);

}  // namespace tw
