#include "common/audio/peak_meter.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/status_view.hpp"

namespace tw {

void accumulate_peaks(std::atomic<float>* peak, const int16_t* samples, int count, int channels) {
    if (count <= 0) return;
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
    for (int slot = 0; slot < k; ++slot) {
        raise_peak(peak[slot], static_cast<float>(max_abs[slot]) * (1.0f / 32768.0f));
    }
}

}  // namespace tw
