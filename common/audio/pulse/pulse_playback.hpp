#pragma once
// Playback to a sound server sink.
#include "common/audio/audio_playback.hpp"
#include "common/audio/pcm_frames.hpp"
#include "common/audio/pulse/pulse_stream.hpp"

namespace tw {

class PulsePlayback final : public AudioPlayback {
public:
    PulsePlayback();
    ~PulsePlayback() override;

    bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) override;
    // Queues one full buffer of silence, then plays, pulling from `callback`
    // whatever the server asks for from then on.
    bool start(std::function<size_t(int16_t* out, size_t frames)> callback) override;
    void stop() override;
    bool is_running() const override;
    AudioFormat format() const override;

    // The target buffer the server granted, in frames (0 before open).
    uint32_t buffer_frames() const;

private:
    static void on_writable(void* self, size_t bytes);
    // Writes `frames` frames straight into the server's buffers: pulled from
    // the callback when `pull` is set, else silence.
    void write_frames(size_t frames, bool pull);

    PullCallback callback_;
    pulse::PulseStream stream_;  // last: it stops the thread before the rest goes
};

}  // namespace tw
