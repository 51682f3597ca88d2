#pragma once
// Polls a condition until it holds or a deadline passes; for tests that wait
// for another thread or a socket, never to measure speed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace tw::test {

// Whole milliseconds from `a` to `b`, two readings of one clock.
template <class TimePoint>
int64_t ms_between(TimePoint a, TimePoint b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}
// Whole milliseconds since `t` on the steady clock.
inline int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return ms_between(t, std::chrono::steady_clock::now());
}

// `slice_ms` is the pause between looks: longer where a look is itself costly
// (it runs a command or analyses a recording).
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 3000, int slice_ms = 2) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(slice_ms));
    }
    return true;
}

}  // namespace tw::test
