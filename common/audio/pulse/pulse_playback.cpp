#include "common/audio/pulse/pulse_playback.hpp"

#include <cstring>

namespace tw {

PulsePlayback::PulsePlayback() : stream_(pulse::StreamDirection::playback) {
    stream_.set_ready_handler(on_writable, this);
}

// Joins the audio thread while callback_, which that thread calls, still exists.
PulsePlayback::~PulsePlayback() { stream_.stop(); }

bool PulsePlayback::open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) {
    return stream_.open(device, format, buffer_frames);
}

bool PulsePlayback::start(std::function<size_t(int16_t*, size_t)> callback) {
    if (!stream_.opened() || stream_.running()) return false;
    callback_ = std::move(callback);
    write_frames(stream_.buffer_frames(), false);
    return stream_.start();
}

void PulsePlayback::stop() { stream_.stop(); }

bool PulsePlayback::is_running() const { return stream_.running(); }

AudioFormat PulsePlayback::format() const { return stream_.format(); }

uint32_t PulsePlayback::buffer_frames() const { return stream_.buffer_frames(); }

void PulsePlayback::on_writable(void* self, size_t bytes) {
    auto* playback = static_cast<PulsePlayback*>(self);
    playback->write_frames(bytes / playback->stream_.frame_bytes(), true);
}

void PulsePlayback::write_frames(size_t frames, bool pull) {
    const uint32_t channels = stream_.format().channels;
    while (frames > 0) {
        size_t n = frames;
        int16_t* out = stream_.begin_write(n);
        if (!out) return;
        if (pull)
            pull_frames(callback_, out, n, channels);
        else
            std::memset(out, 0, n * stream_.frame_bytes());
        if (!stream_.write(out, n)) return;
        frames -= n;
    }
}

}  // namespace tw
