#include "common/audio/pulse/pulse_capture.hpp"

namespace tw {

PulseCapture::PulseCapture() : stream_(pulse::StreamDirection::capture) {
    stream_.set_ready_handler(on_readable, this);
}

// Joins the audio thread while the callback and assembler it uses still exist.
PulseCapture::~PulseCapture() { stream_.stop(); }

bool PulseCapture::open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) {
    if (!stream_.open(device, format, buffer_frames)) return false;
    assembler_ = FrameAssembler(format.channels);
    return true;
}

bool PulseCapture::start(std::function<void(const int16_t*, size_t)> callback) {
    if (!stream_.opened() || stream_.running()) return false;
    callback_ = std::move(callback);
    return stream_.start();
}

void PulseCapture::stop() { stream_.stop(); }

bool PulseCapture::is_running() const { return stream_.running(); }

AudioFormat PulseCapture::format() const { return stream_.format(); }

uint32_t PulseCapture::buffer_frames() const { return stream_.buffer_frames(); }

void PulseCapture::on_readable(void* self, size_t) {
    auto* capture = static_cast<PulseCapture*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    // A hole (null data) is handed on as silence.
    while (capture->stream_.running() && capture->stream_.peek(data, bytes)) {
        capture->assembler_.push(data, bytes, capture->callback_);
        capture->stream_.drop();
    }
}

}  // namespace tw
