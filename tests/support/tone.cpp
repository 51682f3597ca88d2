#include "tests/support/tone.hpp"

#include <cmath>
#include <numbers>

namespace tw::test {

std::vector<int16_t> sine_frames(int rate, const std::vector<double>& frequency_hz, double amplitude, int frames,
                                 int64_t first_frame) {
    const size_t channels = frequency_hz.size();
    std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        // Counting from first_frame keeps the phase across blocks: 480 frames from 0, then a block
        // from 480, join without a jump.
        const double t = static_cast<double>(first_frame + i) / rate;
        for (size_t c = 0; c < channels; ++c) {
            const double v = amplitude * std::sin(2 * std::numbers::pi * frequency_hz[c] * t);
            // An amplitude of 1.0 peaks at 32767; a larger one would leave the 16-bit range.
            out[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(std::lround(v * 32767.0));
        }
    }
    return out;
}

ToneMeasure measure_tone(const std::vector<int16_t>& samples, int channels, int channel, int rate, size_t from,
                         size_t to) {
    ToneMeasure m;
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    if (to > frames) to = frames;
    if (from + 2 >= to) return m;
    auto at = [&](size_t i) { return static_cast<double>(samples[i * channels + channel]); };
    double sum_sq = 0, first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from; i < to; ++i) {
        sum_sq += at(i) * at(i);
        if (i > from && at(i - 1) < 0 && at(i) >= 0) {
            const double t = static_cast<double>(i - 1) + (-at(i - 1)) / (at(i) - at(i - 1));
            if (first < 0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    }
    if (crossings > 0) m.frequency_hz = crossings * rate / (last - first);
    const double rms = std::sqrt(sum_sq / static_cast<double>(to - from));
    if (rms > 0) m.peak_dbfs = 20 * std::log10(rms * std::sqrt(2.0) / 32768.0);
    return m;
}

}  // namespace tw::test
