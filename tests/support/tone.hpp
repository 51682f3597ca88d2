#pragma once
// Test tones: interleaved 16-bit sines, and the frequency and level of one
// channel of decoded audio.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::test {

// `frames` frames of one sine per channel (frequency_hz[c]), peak `amplitude`
// (1.0 = full scale), starting at frame `first_frame` so that pieces join up.
std::vector<int16_t> sine_frames(int rate, const std::vector<double>& frequency_hz, double amplitude, int frames,
                                 int64_t first_frame = 0);

struct ToneMeasure {
    double frequency_hz = 0;  // from the upward zero crossings
    double peak_dbfs = -999;  // sine peak level from the RMS (full-scale sine = 0 dB)
};
// Measures channel `channel` of `samples` (interleaved) over frames [from, to).
ToneMeasure measure_tone(const std::vector<int16_t>& samples, int channels, int channel, int rate, size_t from,
                         size_t to);

}  // namespace tw::test
