/*
 * Plays what a callback supplies. start queues one buffer of silence and launches the audio
 * thread, where on_writable turns each request for bytes into frames and write_frames has the
 * callback fill the library's own memory directly.
 */
#include "common/audio/pulse/pulse_playback.hpp"

#include <pulse/stream.h>

#include <algorithm>
#include <cstring>

namespace tw {

PulsePlayback::PulsePlayback() : stream_(pulse::StreamDirection::playback) {}

// Joins the audio thread while callback_, which that thread calls, still exists.
PulsePlayback::~PulsePlayback() { stream_.stop(); }

bool PulsePlayback::open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) {
    return stream_.open(device, format, buffer_frames);
}

bool PulsePlayback::start(std::function<size_t(int16_t*, size_t)> callback) {
    if (!stream_.opened() || stream_.running()) return false;
    callback_ = std::move(callback);
    // The stream plays without prebuffering, so silence covers the time until the first pull: 960
    // frames at 48000 Hz last 20 ms. This must precede stream_.start(), after which the audio
    // thread owns the stream.
    write_frames(stream_.buffer_frames(), false);
    pa_stream_set_write_callback(stream_.stream(), on_writable, this);
    return stream_.start();
}

void PulsePlayback::stop() { stream_.stop(); }

bool PulsePlayback::is_running() const { return stream_.running(); }

AudioFormat PulsePlayback::format() const { return stream_.format(); }

uint32_t PulsePlayback::buffer_frames() const { return stream_.buffer_frames(); }

void PulsePlayback::on_writable(pa_stream*, size_t bytes, void* self) {
    auto* playback = static_cast<PulsePlayback*>(self);
    playback->write_frames(bytes / playback->stream_.frame_bytes(), true);
}

void PulsePlayback::write_frames(size_t frames, bool pull) {
    pa_stream* s = stream_.stream();
    const size_t frame_bytes = stream_.frame_bytes();
    const uint32_t channels = stream_.format().channels;
    while (frames > 0) {
        void* buffer = nullptr;
        size_t bytes = frames * frame_bytes;
        // The server may hand out less than asked for at once; the loop takes the rest.
        if (pa_stream_begin_write(s, &buffer, &bytes) < 0 || !buffer) return;
        // Only whole frames are written: if 1000 stereo frames (4000 bytes) are wanted and 2402
        // bytes offered, n is 600 and the loop asks again for 400.
        size_t n = std::min(bytes / frame_bytes, frames);
        if (n == 0) {
            // Memory taken with pa_stream_begin_write has to be either written or cancelled.
            pa_stream_cancel_write(s);
            return;
        }
        auto* out = static_cast<int16_t*>(buffer);
        if (pull)
            pull_frames(callback_, out, n, channels);
        else
            std::memset(out, 0, n * frame_bytes);
        if (pa_stream_write(s, out, n * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        frames -= n;
    }
}

}  // namespace tw
