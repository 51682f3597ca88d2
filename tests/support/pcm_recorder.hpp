#pragma once
// Collects what a capture callback delivers, from whichever thread calls it,
// so a test can wait for an amount of audio and compare it sample by sample.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tw::test {

class PcmRecorder {
public:
    explicit PcmRecorder(uint32_t channels) : channels_(channels) {}

    std::function<void(const int16_t*, size_t)> callback();
    // True once at least `frames` frames came in, false after timeout_ms.
    bool wait_for_frames(size_t frames, int timeout_ms = 10000) const;

    std::vector<int16_t> samples() const;
    size_t frames() const;
    size_t calls() const;
    // Ids of the threads that called, in order of their first call.
    std::vector<std::thread::id> threads() const;

private:
    const uint32_t channels_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<int16_t> samples_;
    size_t calls_ = 0;
    std::vector<std::thread::id> threads_;
};

}  // namespace tw::test
