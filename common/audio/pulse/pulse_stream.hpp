#pragma once
// What the capture and the playback class share: their own connection, one
// record or playback stream on it, and the audio thread that drives both.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/audio/device_info.hpp"
#include "common/audio/pulse/pulse_connection.hpp"

struct pa_stream;

namespace tw::pulse {

enum class StreamDirection { capture, playback };

class PulseStream {
public:
    explicit PulseStream(StreamDirection direction);
    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Connects, finds the device and connects a corked stream of 16-bit PCM in
    // exactly `format`, asking for buffer_frames frames (0: the server's
    // default): the fragment of a record stream, the target length of a
    // playback stream. Prints why it failed. Once per object.
    bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames);
    // Called on the audio thread, from start until stop returns, when a record
    // stream has data or a playback stream wants `bytes` more. Set before start.
    using ReadyHandler = void (*)(void* owner, size_t bytes);
    void set_ready_handler(ReadyHandler handler, void* owner);
    // Uncorks the stream and starts the audio thread, which from then on is the
    // only one to run the connection's loop (and so the stream's callbacks).
    bool start();
    // Stops and joins the audio thread and corks the stream; the stream's
    // callbacks are removed first, so none runs on the caller's thread.
    void stop();

    bool opened() const { return opened_; }
    bool running() const { return running_.load(); }
    AudioFormat format() const { return format_; }
    // The size the server granted, in frames.
    uint32_t buffer_frames() const { return buffer_frames_; }
    uint32_t frame_bytes() const { return 2u * format_.channels; }

    // Record side: the next piece the server holds, false when there is none.
    // Null data with a length is a hole in the stream. drop() releases a piece.
    bool peek(const void*& data, size_t& bytes);
    void drop();

    // Playback side: room in the server's own buffers for up to `frames`
    // frames, to be filled in place and handed back with write(); null when
    // there is none, else `frames` is what fits (the server may offer less
    // than asked for at once).
    int16_t* begin_write(size_t& frames);
    bool write(const int16_t* data, size_t frames);

private:
    const char* direction_word() const;
    static void on_ready(pa_stream* stream, size_t bytes, void* self);

    const StreamDirection direction_;
    PulseConnection connection_;
    pa_stream* stream_ = nullptr;
    AudioFormat format_{};
    uint32_t buffer_frames_ = 0;
    bool opened_ = false;
    std::atomic<bool> running_{false};
    std::thread thread_;
    ReadyHandler ready_ = nullptr;
    void* ready_owner_ = nullptr;
};

}  // namespace tw::pulse
