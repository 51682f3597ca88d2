#pragma once
// Capture from a sound server source (a monitor source captures what a sink plays).
#include "common/audio/audio_capture.hpp"
#include "common/audio/pcm_frames.hpp"
#include "common/audio/pulse/pulse_stream.hpp"

namespace tw {

class PulseCapture final : public AudioCapture {
public:
    PulseCapture();
    ~PulseCapture() override;

    bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) override;
    bool start(std::function<void(const int16_t* samples, size_t frames)> callback) override;
    void stop() override;
    bool is_running() const override;
    AudioFormat format() const override;

    // The fragment size the server granted, in frames (0 before open).
    uint32_t buffer_frames() const;

private:
    static void on_readable(void* self, size_t bytes);

    CaptureCallback callback_;
    FrameAssembler assembler_;
    pulse::PulseStream stream_;  // last: it stops the thread before the rest goes
};

}  // namespace tw
