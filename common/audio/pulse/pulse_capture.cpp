/*
 * Feeds recorded audio to a callback in whole frames. open sets up the stream and sizes the
 * assembler for its channels, start stores the callback and launches the audio thread, and
 * on_readable then moves each piece through the assembler on that thread.
 */
#include "common/audio/pulse/pulse_capture.hpp"

#include <pulse/stream.h>

namespace tw {

PulseCapture::PulseCapture() : stream_(pulse::StreamDirection::capture) {}

// Joins the audio thread while the callback and assembler it uses still exist.
PulseCapture::~PulseCapture() { stream_.stop(); }

bool PulseCapture::open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) {
    if (!stream_.open(device, format, buffer_frames)) return false;
    assembler_ = FrameAssembler(format.channels);
    return true;
}

bool PulseCapture::start(std::function<void(const int16_t*, size_t)> callback) {
    // callback_ has no lock, so it is replaced only while no audio thread runs.
    if (!stream_.opened() || stream_.running()) return false;
    callback_ = std::move(callback);
    pa_stream_set_read_callback(stream_.stream(), on_readable, this);
    return stream_.start();
}

void PulseCapture::stop() { stream_.stop(); }

bool PulseCapture::is_running() const { return stream_.running(); }

AudioFormat PulseCapture::format() const { return stream_.format(); }

uint32_t PulseCapture::buffer_frames() const { return stream_.buffer_frames(); }

void PulseCapture::on_readable(pa_stream* stream, size_t, void* self) {
    auto* capture = static_cast<PulseCapture*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    // A null pointer with a length is a hole in the stream: it is handed on as silence.
    while (capture->stream_.running() && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        capture->assembler_.push(data, bytes, capture->callback_);
        // The piece is released only after push has used its memory.
        pa_stream_drop(stream);
    }
}

}  // namespace tw
