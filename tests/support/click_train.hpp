#pragma once
// Glass-to-glass latency on one clock: a click train reaches a sink directly
// and a second time through the system under test; one recording of the sink
// holds every click twice, and the distance of each pair is the latency.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::test {

// `seconds` of a click every period_ms: click_ms of a full-scale square pulse
// (amplitude 0.9) on every channel, silence between.
std::vector<int16_t> click_train(int rate, int channels, int period_ms, int seconds, int click_ms = 1);

struct ClickPairs {
    std::vector<double> latency_ms;   // one per click heard twice, in order
    std::vector<size_t> at_frame;     // where the direct click of each of them starts
    size_t direct = 0;                // clicks of the direct path
    std::vector<size_t> unpaired_at;  // direct clicks with no second one before the next
};

// Pairs the clicks of a recording (interleaved; channel 0 is read). The direct
// path is turned down, so its clicks peak below half of full scale and the
// second arrivals above it; the first loud click after each quiet one, before
// the next quiet one, is its second arrival. Loud clicks with no quiet one
// before them are ignored.
ClickPairs find_click_pairs(const std::vector<int16_t>& samples, int channels, int rate);

struct LatencyFigures {
    double median_ms = 0, p95_ms = 0, max_ms = 0, min_ms = 0;
};
LatencyFigures latency_figures(std::vector<double> latency_ms);

}  // namespace tw::test
