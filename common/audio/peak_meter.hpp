#pragma once
// The level meters of the console view, fed from captured or received PCM.
#include <atomic>
#include <cstdint>

namespace tw {

// Atomic running maximum of |sample| / 32768, alternating over the two meters
// by sample index (a channel count of 1 or less meters everything on peak[0]).
void accumulate_peaks(std::atomic<float>* peak, const int16_t* samples, int count, int channels);

struct StatusView;
// The view's meters and its report meters alike.
void meter_view(StatusView& view, const int16_t* samples, int count, int channels);

}  // namespace tw
