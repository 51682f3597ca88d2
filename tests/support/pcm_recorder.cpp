/*
 * Gathers interleaved samples and caller thread ids under one mutex; the getters take it too and
 * return copies, so a test can look while audio still arrives. Each delivery wakes the waiting
 * tests.
 */
#include "tests/support/pcm_recorder.hpp"

#include <algorithm>
#include <chrono>

namespace tw::test {

std::function<void(const int16_t*, size_t)> PcmRecorder::callback() {
    // The function holds a bare this, so the recorder must outlive whatever keeps it.
    return [this](const int16_t* samples, size_t frames) {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.insert(samples_.end(), samples, samples + frames * channels_);
        ++calls_;
        auto id = std::this_thread::get_id();
        if (std::find(threads_.begin(), threads_.end(), id) == threads_.end()) threads_.push_back(id);
        arrived_.notify_all();
    };
}

bool PcmRecorder::wait_for_frames(size_t frames, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The buffer counts samples, not frames: 480 frames of 2 channels need 960. Audio that came
    // earlier satisfies the wait at once.
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return samples_.size() >= frames * channels_; });
}

std::vector<int16_t> PcmRecorder::samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
}

size_t PcmRecorder::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size() / channels_;
}

size_t PcmRecorder::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::thread::id> PcmRecorder::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

}  // namespace tw::test
