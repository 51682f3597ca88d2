#pragma once
// What the full-screen console view shows. Audio and network threads fill it;
// the main thread draws it about ten times a second.
#include <atomic>
#include <cstdint>

namespace tw {

struct StatusView {
    std::atomic<float> peak[2] = {0.0f, 0.0f};  // live peaks since the last draw
    // The same since the last STATUS to the hub, which takes them: a report
    // right after a redraw still carries the level that is playing.
    std::atomic<float> report_peak[2] = {0.0f, 0.0f};
    float hold[2] = {0.0f, 0.0f};  // held peaks, drawing thread only
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> played_bytes{0};
    // Receiver: audio left out on purpose, in microseconds: what queued up
    // while an output device was starting, beyond what it plays at once.
    std::atomic<uint64_t> skipped_us{0};
    uint8_t skip_cursor_up = 1;
    int lines = 0;
    char title[192] = {};
    char device[128] = {};
    std::atomic<uint32_t> sample_rate{0};
    std::atomic<uint8_t> channels{0};
};

// Raises a peak slot to x when x is larger; concurrent writers never lose the larger value.
inline void raise_peak(std::atomic<float>& slot, float x) {
    float cur = slot.load(std::memory_order_relaxed);
    while (x > cur && !slot.compare_exchange_weak(cur, x, std::memory_order_relaxed)) {
    }
}

// Takes a peak for drawing and resets the slot to 0.
inline float take_peak(std::atomic<float>& slot) { return slot.exchange(0.0f, std::memory_order_relaxed); }

}  // namespace tw
