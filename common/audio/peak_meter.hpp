#pragma once
// The level meters of the console view, fed from captured or received PCM.
#include <cstdint>

namespace tw {

struct StatusView;
// Raises the view's meters and its report meters alike to the running maximum
// of |sample| / 32768, alternating over the two meters by sample index (a
// channel count of 1 or less meters everything on meter 0).
void meter_view(StatusView& view, const int16_t* samples, int count, int channels);

}  // namespace tw
