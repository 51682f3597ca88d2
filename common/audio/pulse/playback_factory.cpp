#include "common/audio/audio_playback.hpp"

#include "common/audio/device_layer.hpp"
#include "common/audio/pulse/pulse_playback.hpp"

namespace tw {

std::unique_ptr<AudioPlayback> create_playback() { return std::make_unique<PulsePlayback>(); }

std::vector<DeviceInfo> enumerate_playback_devices() { return enumerate_endpoints(DeviceFlow::render); }

}  // namespace tw
