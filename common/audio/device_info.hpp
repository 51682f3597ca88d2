#pragma once
// The records that the audio code shares: one listed endpoint, one stream format.
#include <cstdint>
#include <string>

namespace tw {

// Which way an endpoint's audio goes: out to a speaker, in from a source.
enum class DeviceFlow : uint8_t { render = 0, capture = 1 };

struct DeviceInfo {
    std::string name;  // friendly name (UTF-8)
    std::string id;    // key for device_by_id
    uint32_t channels = 0;
    uint32_t sample_rate = 0;
    DeviceFlow flow = DeviceFlow::render;
    bool is_default = false;

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct AudioFormat {
    uint32_t sample_rate = 48000;
    uint8_t channels = 2;
    uint8_t sample_format = 1;  // signed 16-bit PCM

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace tw
