#include "tests/support/listening.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "common/audio/pulse/pulse_capture.hpp"
#include "common/audio/pulse/pulse_playback.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/wait.hpp"

namespace tw::test {
namespace {

// Energy of one frequency in one channel (Goertzel) over frames [from, to),
// scaled so that a pure sine there gives its whole energy (sum of squares).
double tone_energy(const std::vector<int16_t>& samples, int channels, int channel, int rate, double hz, size_t from,
                   size_t to) {
    const double w = 2 * std::numbers::pi * hz / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; ++i) {
        const double s0 = samples[i * channels + channel] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;  // |X(f)|^2
    return to > from ? 2 * power / static_cast<double>(to - from) : 0;
}

}  // namespace

Heard hear(const std::vector<int16_t>& samples, int channels, int rate, const std::vector<double>& tones_hz) {
    Heard h;
    if (channels <= 0 || samples.size() < static_cast<size_t>(channels) * 2) return h;
    double total = 0;
    for (int16_t s : samples) total += static_cast<double>(s) * s;
    const double frames = static_cast<double>(samples.size() / static_cast<size_t>(channels));
    const double rms = std::sqrt(total / (frames * channels));
    if (rms > 0) h.level_dbfs = 20 * std::log10(rms * std::sqrt(2.0) / 32768.0);
    if (h.level_dbfs < kSilenceDbfs) return h;
    h.tone = Heard::kSomethingElse;
    double best = 0;
    h.share.assign(tones_hz.size(), 0);
    // In blocks of 20 ms: a lost datagram leaves a jump in the phase, which
    // would cancel a tone's energy over a long stretch but costs a block little.
    const size_t n = samples.size() / static_cast<size_t>(channels);
    const size_t block = static_cast<size_t>(rate) / 50;
    for (size_t t = 0; t < tones_hz.size(); ++t) {
        double e = 0;
        for (size_t from = 0; from < n; from += block)
            for (int c = 0; c < channels; ++c)
                e += tone_energy(samples, channels, c, rate, tones_hz[t], from, std::min(n, from + block));
        h.share[t] = e / total;
        if (e > best) {
            best = e;
            if (e > 0.6 * total) h.tone = static_cast<int>(t);
        }
    }
    return h;
}

size_t count_gaps(const std::vector<int16_t>& samples, int channels, int rate, double min_gap_ms,
                  size_t* first_gap_frame) {
    const int quiet = static_cast<int>(32768 * std::pow(10.0, kSilenceDbfs / 20));
    const size_t min_run = static_cast<size_t>(min_gap_ms * rate / 1000);
    const size_t frames = channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0;
    size_t gaps = 0, run = 0;
    for (size_t i = 0; i < frames; ++i) {
        bool loud = false;
        for (int c = 0; c < channels; ++c) loud = loud || std::abs(static_cast<int>(samples[i * channels + c])) > quiet;
        run = loud ? 0 : run + 1;
        if (run == min_run) {
            if (gaps == 0 && first_gap_frame) *first_gap_frame = i + 1 - min_run;
            ++gaps;
        }
    }
    return gaps;
}

SinkListener::SinkListener(const std::string& sink, int keep_ms)
    : keep_samples_(static_cast<size_t>(keep_ms) * kRate / 1000 * kChannels), ring_(keep_samples_) {
    awake_ = std::make_unique<PulsePlayback>();
    capture_ = std::make_unique<PulseCapture>();
    ok_ = awake_->open(device_with_id(sink), {kRate, kChannels, 1}, kRate / 50) &&
          awake_->start([](int16_t*, size_t) -> size_t { return 0; }) &&
          capture_->open(device_with_id(sink + ".monitor"), {kRate, kChannels, 1}, kRate / 20) &&
          capture_->start([this](const int16_t* s, size_t frames) { take(s, frames); });
}

SinkListener::~SinkListener() {
    capture_->stop();
    awake_->stop();
}

void SinkListener::take(const int16_t* samples, size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < frames * kChannels; ++i) {
        ring_[head_] = samples[i];
        head_ = (head_ + 1) % keep_samples_;
    }
    filled_ = std::min(keep_samples_, filled_ + frames * kChannels);
    recorded_frames_ += frames;
}

size_t SinkListener::recorded_frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_frames_;
}

std::vector<int16_t> SinkListener::last(int ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t want = std::min(filled_, static_cast<size_t>(ms) * kRate / 1000 * kChannels);
    std::vector<int16_t> out(want);
    const size_t start = (head_ + keep_samples_ - want) % keep_samples_;
    for (size_t i = 0; i < want; ++i) out[i] = ring_[(start + i) % keep_samples_];
    return out;
}

std::vector<int16_t> SinkListener::next(int ms, int timeout_ms) const {
    const size_t frames = static_cast<size_t>(ms) * kRate / 1000;
    size_t from = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        from = recorded_frames_;
    }
    wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return recorded_frames_ >= from + frames;
        },
        timeout_ms, 10);
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames [from, from + frames) as far as they came and the ring still holds them.
    const size_t oldest = recorded_frames_ - filled_ / kChannels;
    const size_t first = std::max(from, oldest);
    const size_t end = std::min(from + frames, recorded_frames_);
    std::vector<int16_t> out;
    if (end <= first) return out;
    out.reserve((end - first) * kChannels);
    const size_t start = (head_ + keep_samples_ - (recorded_frames_ - first) * kChannels) % keep_samples_;
    for (size_t i = 0; i < (end - first) * kChannels; ++i) out.push_back(ring_[(start + i) % keep_samples_]);
    return out;
}

Heard SinkListener::heard(const std::vector<double>& tones_hz, int ms) const {
    return hear(last(ms), kChannels, kRate, tones_hz);
}

TonePlayer::TonePlayer(const std::string& sink, double frequency_hz) {
    playback_ = std::make_unique<PulsePlayback>();
    constexpr int kRate = SinkListener::kRate;
    // A long buffer: on a loaded machine a short one runs dry, and the gaps would
    // be heard downstream as the system's own.
    ok_ = playback_->open(device_with_id(sink), {kRate, 2, 1}, kRate / 10) &&
          playback_->start([this, frequency_hz](int16_t* out, size_t frames) {
              const auto s = sine_frames(kRate, {frequency_hz, frequency_hz}, 0.5, static_cast<int>(frames), frame_);
              frame_ += static_cast<int64_t>(frames);
              std::copy(s.begin(), s.end(), out);
              return frames;
          });
}

TonePlayer::~TonePlayer() { playback_->stop(); }

Heard SinkListener::wait_for(const std::vector<double>& tones_hz, int tone, int timeout_ms, int ms) const {
    Heard h;
    wait_until(
        [&] {
            h = heard(tones_hz, ms);
            return h.tone == tone;
        },
        timeout_ms, 50);  // a verdict costs a few ms
    return h;
}

}  // namespace tw::test
