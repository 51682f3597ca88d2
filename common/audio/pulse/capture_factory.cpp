#include "common/audio/audio_capture.hpp"

#include "common/audio/device_layer.hpp"
#include "common/audio/pulse/pulse_capture.hpp"

namespace tw {

std::unique_ptr<AudioCapture> create_capture() { return std::make_unique<PulseCapture>(); }

std::vector<DeviceInfo> enumerate_capture_devices() { return enumerate_endpoints(DeviceFlow::capture); }

}  // namespace tw
