#pragma once
// The sender's input device: one object captures one endpoint and hands every
// captured buffer to a callback on its own thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/audio/device_info.hpp"

namespace tw {

class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // Opens the endpoint named by device.id for 16-bit PCM in `format`, with a
    // buffer of buffer_frames frames (0: the server's default). Once per object.
    virtual bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) = 0;
    // Interleaved samples, `frames` whole frames, valid only during the call.
    virtual bool start(std::function<void(const int16_t* samples, size_t frames)> callback) = 0;
    virtual void stop() = 0;
    virtual bool is_running() const = 0;
    virtual AudioFormat format() const = 0;
};

// A new capture object, nothing opened, format {48000, 2, 1}.
std::unique_ptr<AudioCapture> create_capture();

std::vector<DeviceInfo> enumerate_capture_devices();

}  // namespace tw
