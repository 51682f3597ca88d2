#pragma once
// The receiver's output device: one object plays to one endpoint, pulling
// audio from a callback on its own thread whenever the output has room.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/audio/device_info.hpp"

namespace tw {

class AudioPlayback {
public:
    virtual ~AudioPlayback() = default;
    // Opens the endpoint named by device.id for 16-bit PCM in `format` (the
    // stream's, not the device's), with a buffer of buffer_frames frames
    // (0: the server's default). Once per object.
    virtual bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) = 0;
    // The callback fills up to `frames` interleaved frames from the start of
    // `out` and returns how many it wrote; the rest is played as silence.
    virtual bool start(std::function<size_t(int16_t* out, size_t frames)> callback) = 0;
    virtual void stop() = 0;
    virtual bool is_running() const = 0;
    virtual AudioFormat format() const = 0;
};

// A new playback object, nothing opened, format {48000, 2, 1}.
std::unique_ptr<AudioPlayback> create_playback();

std::vector<DeviceInfo> enumerate_playback_devices();

}  // namespace tw
