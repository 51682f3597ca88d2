#include "common/audio/pulse/pulse_stream.hpp"

#include <pulse/channelmap.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstdio>

#include "common/audio/pulse/pulse_devices.hpp"
#include "common/platform/thread_priority.hpp"

namespace tw::pulse {

PulseStream::PulseStream(StreamDirection direction) : direction_(direction) {}

PulseStream::~PulseStream() {
    stop();
    // stop does nothing for a stream that never ran, so the callbacks are cleared here too. The
    // stream is released before connection_, whose destructor frees the context and the loop.
    if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
}

const char* PulseStream::direction_word() const {
    return direction_ == StreamDirection::capture ? "capture" : "playback";
}

bool PulseStream::open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) {
    if (opened_ || stream_) return false;
    if (!connection_.connect()) return false;
    if (!find_endpoint(connection_, device.id)) {
        std::fprintf(stderr, "acquire_device (%s) failed\n", direction_word());
        return false;
    }
    format_ = format;

    // Always 16-bit; the server converts from and to the device's own format.
    pa_sample_spec sample{PA_SAMPLE_S16LE, format.sample_rate, format.channels};
    pa_channel_map map;
    pa_channel_map* map_ptr = nullptr;
    if (format.channels > 0 && format.channels <= PA_CHANNELS_MAX) {
        map_ptr = pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    const bool capture = direction_ == StreamDirection::capture;
    stream_ = pa_stream_new(connection_.context(), capture ? "Tidewhistler capture" : "Tidewhistler playback", &sample,
                            map_ptr);
    if (!stream_) {
        std::fprintf(stderr, "pa_stream_new (%s) failed: %s\n", direction_word(), connection_.last_error().c_str());
        return false;
    }

    constexpr uint32_t kServerDefault = static_cast<uint32_t>(-1);
    const uint64_t wanted = uint64_t{buffer_frames} * frame_bytes();
    const uint32_t size =
        buffer_frames == 0 ? kServerDefault : static_cast<uint32_t>(std::min<uint64_t>(wanted, kServerDefault - 1));
    pa_buffer_attr attr{kServerDefault, kServerDefault, kServerDefault, kServerDefault, kServerDefault};
    // Corked until start; the latency follows the requested size.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    int rc;
    if (capture) {
        attr.fragsize = size;
        rc = pa_stream_connect_record(stream_, device.id.c_str(), &attr, flags);
    } else {
        attr.tlength = size;
        attr.prebuf = 0;  // play at once and never pause to refill
        // minreq stays the server's: it splits the latency between the device
        // and this buffer as (tlength - 2 minreq) / 2, so a large minreq would
        // drive the device to its smallest latency.
        rc = pa_stream_connect_playback(stream_, device.id.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc == 0) {
        connection_.run_until([this] {
            pa_stream_state_t s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        std::fprintf(stderr, "%s failed: %s\n", capture ? "pa_stream_connect_record" : "pa_stream_connect_playback",
                     connection_.last_error().c_str());
        return false;
    }

    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    if (granted) buffer_frames_ = (capture ? granted->fragsize : granted->tlength) / frame_bytes();
    opened_ = true;
    return true;
}

void PulseStream::set_ready_handler(ReadyHandler handler, void* owner) {
    // Neither field is locked; creating the thread in start is what makes them visible to it.
    ready_ = handler;
    ready_owner_ = owner;
}

void PulseStream::on_ready(pa_stream*, size_t bytes, void* self) {
    auto* stream = static_cast<PulseStream*>(self);
    // ready_ needs no null check, since start installs on_ready only when a handler is set.
    stream->ready_(stream->ready_owner_, bytes);
}

bool PulseStream::start() {
    if (!opened_ || running_.load()) return false;
    // Installed on each start because stop removes them. Without a handler, callbacks set directly
    // on the stream, as PulseCapture does, stay in place.
    if (ready_ && direction_ == StreamDirection::capture) pa_stream_set_read_callback(stream_, on_ready, this);
    if (ready_ && direction_ == StreamDirection::playback) pa_stream_set_write_callback(stream_, on_ready, this);
    // Queued while this thread still owns the loop; the audio thread's loop then sends it. Nobody
    // waits for the reply, so the operation is released at once.
    pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr);
    if (!op) return false;
    pa_operation_unref(op);
    // Set before the thread exists, or run_while could see false and return immediately.
    running_.store(true);
    thread_ = std::thread([this] {
        platform::name_this_thread(direction_ == StreamDirection::capture ? "tw-capture" : "tw-playback");
        platform::request_realtime_scheduling();
        connection_.run_while(running_);
    });
    return true;
}

void PulseStream::stop() {
    // The exchange lets one caller do the stopping and makes repeated calls harmless. That caller
    // must not be the audio thread, which cannot join itself.
    if (!running_.exchange(false)) return;
    connection_.wake();
    thread_.join();
    // With the thread joined, the loop may be used here. The callbacks go before flush, which
    // sends the cork request but also dispatches pending events.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
    connection_.flush();
}

bool PulseStream::peek(const void*& data, size_t& bytes) {
    // Only a true result is to be followed by drop(): with zero bytes there is no piece to
    // release.
    return pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0;
}

void PulseStream::drop() { pa_stream_drop(stream_); }

int16_t* PulseStream::begin_write(size_t& frames) {
    void* buffer = nullptr;
    size_t bytes = frames * frame_bytes();
    if (pa_stream_begin_write(stream_, &buffer, &bytes) < 0 || !buffer) return nullptr;
    if (bytes < frame_bytes()) {
        pa_stream_cancel_write(stream_);
        return nullptr;
    }
    // Rounds down to whole frames and never above the request: 480 stereo frames asked for and
    // 1002 bytes offered give 250.
    frames = std::min<size_t>(bytes / frame_bytes(), frames);
    return static_cast<int16_t*>(buffer);
}

bool PulseStream::write(const int16_t* data, size_t frames) {
    // Passing the pointer from begin_write avoids a copy; that memory must not be touched
    // afterwards.
    return pa_stream_write(stream_, data, frames * frame_bytes(), nullptr, 0, PA_SEEK_RELATIVE) == 0;
}

}  // namespace tw::pulse
