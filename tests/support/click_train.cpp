#include "tests/support/click_train.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tw::test {
namespace {

constexpr int16_t kClick = static_cast<int16_t>(0.9 * 32767);
constexpr int kThreshold = static_cast<int>(0.05 * 32767);
constexpr int kLoud = 32767 / 2;

struct Onset {
    size_t frame;
    bool loud;
};

// Where each click starts (the first sample over the threshold after at least
// `quiet` frames below it) and whether it peaks above half of full scale
// within `quiet` frames.
std::vector<Onset> onsets(const std::vector<int16_t>& samples, int channels, size_t quiet) {
    std::vector<Onset> out;
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    size_t last_loud = 0;
    bool any = false;
    for (size_t i = 0; i < frames; ++i) {
        const int v = std::abs(static_cast<int>(samples[i * channels]));
        if (v < kThreshold) continue;
        if (!any || i - last_loud > quiet) out.push_back({i, false});
        if (i - out.back().frame <= quiet && v > kLoud) out.back().loud = true;
        last_loud = i;
        any = true;
    }
    return out;
}

}  // namespace

std::vector<int16_t> click_train(int rate, int channels, int period_ms, int seconds, int click_ms) {
    const size_t frames = static_cast<size_t>(rate) * seconds;
    const size_t period = static_cast<size_t>(rate) * period_ms / 1000;
    const size_t click = static_cast<size_t>(rate) * click_ms / 1000;
    std::vector<int16_t> out(frames * channels, 0);
    for (size_t start = 0; start < frames; start += period) {
        for (size_t i = start; i < std::min(frames, start + click); ++i) {
            for (int c = 0; c < channels; ++c) out[i * channels + c] = kClick;
        }
    }
    return out;
}

ClickPairs find_click_pairs(const std::vector<int16_t>& samples, int channels, int rate) {
    ClickPairs pairs;
    // Two clicks closer than 3 ms are one (a click is shorter than that).
    const std::vector<Onset> at = onsets(samples, channels, static_cast<size_t>(rate) * 3 / 1000);
    for (size_t i = 0; i < at.size(); ++i) {
        if (at[i].loud) continue;
        ++pairs.direct;
        const size_t j = i + 1;  // the next click: its second arrival, or the next direct one
        if (j < at.size() && at[j].loud) {
            pairs.latency_ms.push_back(static_cast<double>(at[j].frame - at[i].frame) * 1000.0 / rate);
            pairs.at_frame.push_back(at[i].frame);
        } else {
            pairs.unpaired_at.push_back(at[i].frame);
        }
    }
    return pairs;
}

LatencyFigures latency_figures(std::vector<double> latency_ms) {
    LatencyFigures f;
    if (latency_ms.empty()) return f;
    std::sort(latency_ms.begin(), latency_ms.end());
    auto rank = [&](double q) {
        return latency_ms[std::min(latency_ms.size() - 1, static_cast<size_t>(std::ceil(q * latency_ms.size())) - 1)];
    };
    f.min_ms = latency_ms.front();
    f.median_ms = rank(0.5);
    f.p95_ms = rank(0.95);
    f.max_ms = latency_ms.back();
    return f;
}

}  // namespace tw::test
