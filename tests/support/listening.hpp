#pragma once
// Listening to what a sink plays: its monitor recorded as it goes, and a
// verdict on a stretch of audio: silence, one of a few known tones, or
// something else.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw {
class PulseCapture;
class PulsePlayback;
}  // namespace tw

namespace tw::test {

// Stretches quieter than this (sine peak level, dBFS) are silence.
constexpr double kSilenceDbfs = -50;

struct Heard {
    // Index into the tones asked about, or one of the two values below.
    int tone = kSilence;
    double level_dbfs = -999;
    // Each tone's share of the energy (0 to 1), by index; empty for silence.
    std::vector<double> share;
    static constexpr int kSilence = -1;
    static constexpr int kSomethingElse = -2;
};

// What interleaved 16-bit audio carries: silence below kSilenceDbfs, else the
// tone of `tones_hz` that holds most of its energy when that is more than
// 60% of it (a few dropouts still leave the tone recognisable), else
// something else. Every channel counts.
Heard hear(const std::vector<int16_t>& samples, int channels, int rate, const std::vector<double>& tones_hz);

// Dropouts in a steady tone: runs of at least min_gap_ms where every channel
// stays below -50 dBFS (a tone louder than about -30 dBFS is never that
// quiet for longer than a fraction of a millisecond).
// `first_gap_frame`, when given, is set to the frame where the first one
// begins (left alone without any).
size_t count_gaps(const std::vector<int16_t>& samples, int channels, int rate, double min_gap_ms = 2,
                  size_t* first_gap_frame = nullptr);

// Records `<sink>.monitor` of the current sound server (PULSE_SERVER) at
// 48000 Hz, 2 channels, keeping the last `keep_ms`. It also keeps the sink
// awake with a stream of its own that adds nothing: an idle null sink can
// sleep for a second or two before it takes a new stream, and a player
// meanwhile fills its buffers, so its latency would stay higher for good.
class SinkListener {
public:
    explicit SinkListener(const std::string& sink, int keep_ms = 4000);
    ~SinkListener();
    SinkListener(const SinkListener&) = delete;
    SinkListener& operator=(const SinkListener&) = delete;

    bool ok() const { return ok_; }
    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;

    // The last `ms` recorded (less while the recording is younger).
    std::vector<int16_t> last(int ms) const;
    // Frames recorded since the start.
    size_t recorded_frames() const;
    // The next `ms` recorded from now on, once they are in (`ms` below
    // keep_ms); what came of them when the recording stalls for timeout_ms.
    std::vector<int16_t> next(int ms, int timeout_ms = 20000) const;
    // What the last `ms` carry.
    Heard heard(const std::vector<double>& tones_hz, int ms = 400) const;
    // Waits up to timeout_ms until the last `ms` carry tone index `tone` (or
    // Heard::kSilence); the last verdict either way.
    Heard wait_for(const std::vector<double>& tones_hz, int tone, int timeout_ms, int ms = 400) const;

private:
    void take(const int16_t* samples, size_t frames);

    const size_t keep_samples_;
    mutable std::mutex mutex_;
    std::vector<int16_t> ring_;  // the last keep_samples_ samples, oldest first from head_
    size_t head_ = 0;
    size_t filled_ = 0;
    size_t recorded_frames_ = 0;
    std::unique_ptr<PulsePlayback> awake_;
    std::unique_ptr<PulseCapture> capture_;
    bool ok_ = false;
};

// Plays a steady sine (peak 0.5, every channel) into a sink of the current
// sound server, at 48000 Hz stereo, until destroyed: a source whose monitor
// delivers at the pace the capture asks for (the server's own sine source
// hands out its audio in bursts of a second or so).
class TonePlayer {
public:
    TonePlayer(const std::string& sink, double frequency_hz);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;
    bool ok() const { return ok_; }

private:
    std::unique_ptr<PulsePlayback> playback_;
    int64_t frame_ = 0;  // render thread only
    bool ok_ = false;
};

}  // namespace tw::test
