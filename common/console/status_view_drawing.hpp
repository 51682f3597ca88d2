#pragma once
// The full-screen status view: title, device, format, packet counters and one
// level meter per channel (at most two).
#include <cstdio>

#include "common/status_view.hpp"

namespace tw {

inline constexpr int kMeterCells = 40;
inline constexpr float kHoldDecay = 0.85f;  // per draw, about every 100 ms

// Takes the live peaks, updates the held peaks and `lines`, and flushes out.
// Drawing thread only.
void draw_status_view(StatusView& view, std::FILE* out = stdout);

}  // namespace tw
