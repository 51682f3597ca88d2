#include "common/audio/peak_meter.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/status_view.hpp"

namespace tw {

namespace {

// The meters' maxima: |sample| / 32768 per slot, samples alternating over
// the two slots. Returns the number of slots used (0 when there is nothing).
int peak_values(const int16_t* samples, int count, int channels, float out[2]) {
    if (count <= 0) return 0;
    const int k = std::clamp(channels, 1, 2);
    // Same result as raising per sample, with one exchange per meter; the
    // branch-free maxima vectorise.
    int max_abs[2] = {0, 0};
    if (k == 1) {
        for (int i = 0; i < count; ++i) max_abs[0] = std::max(max_abs[0], std::abs(int{samples[i]}));
    } else {
        int i = 0;
        for (; i + 1 < count; i += 2) {
            max_abs[0] = std::max(max_abs[0], std::abs(int{samples[i]}));
            max_abs[1] = std::max(max_abs[1], std::abs(int{samples[i + 1]}));
        }
        if (i < count) max_abs[0] = std::max(max_abs[0], std::abs(int{samples[i]}));
    }
    for (int slot = 0; slot < k; ++slot) out[slot] = static_cast<float>(max_abs[slot]) * (1.0f / 32768.0f);
    return k;
}

}  // namespace

void meter_view(StatusView& view, const int16_t* samples, int count, int channels) {
    float v[2];
    const int k = peak_values(samples, count, channels, v);
    for (int slot = 0; slot < k; ++slot) {
        raise_peak(view.peak[slot], v[slot]);
        raise_peak(view.report_peak[slot], v[slot]);
    }
}

}  // namespace tw
