#include "tests/support/click_train.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tw::test {
namespace {

constexpr int16_t kClick = static_cast<int16_t>(0.9 * 32767);
constexpr int kThreshold = static_cast<int>(0.3 * 32767);

// Frame indices where a click starts: the first sample over the threshold
// after at least `quiet` frames below it.
std::vector<size_t> onsets(const std::vector<int16_t>& samples, int channels, size_t quiet) {
    std::vector<size_t> out;
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    size_t last_loud = 0;
    bool any = false;
    for (size_t i = 0; i < frames; ++i) {
        if (std::abs(static_cast<int>(samples[i * channels])) < kThreshold) continue;
        if (!any || i - last_loud > quiet) out.push_back(i);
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

ClickPairs find_click_pairs(const std::vector<int16_t>& samples, int channels, int rate, int period_ms) {
    ClickPairs pairs;
    const double period = static_cast<double>(rate) * period_ms / 1000;
    // Two clicks closer than 3 ms are one (a click is shorter than that).
    const size_t quiet = static_cast<size_t>(rate) * 3 / 1000;
    const std::vector<size_t> at = onsets(samples, channels, quiet);
    if (at.empty()) return pairs;
    // A direct click lands within 2 ms of where the last one predicts; the
    // prediction follows what it finds, so slow drift does not matter.
    const double tolerance = rate * 0.002;
    double expected = static_cast<double>(at[0]);
    size_t i = 0;
    while (i < at.size()) {
        if (std::abs(static_cast<double>(at[i]) - expected) > tolerance) {
            if (static_cast<double>(at[i]) < expected) {
                ++i;  // a stray second arrival with no direct click before it
                continue;
            }
            expected += period;  // this direct click is missing from the recording
            continue;
        }
        const double direct = static_cast<double>(at[i]);
        ++pairs.direct;
        ++i;
        const double next = direct + period - tolerance;
        if (i < at.size() && static_cast<double>(at[i]) < next) {
            pairs.latency_ms.push_back((static_cast<double>(at[i]) - direct) * 1000.0 / rate);
            pairs.at_frame.push_back(at[i - 1]);
            ++i;
            while (i < at.size() && static_cast<double>(at[i]) < next) ++i;  // anything else in between
        } else {
            pairs.unpaired_at.push_back(at[i - 1]);
        }
        expected = direct + period;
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
