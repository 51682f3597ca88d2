#include "receiver/jitter_ring.hpp"

#include <algorithm>
#include <cstring>

namespace tw {

JitterRing::JitterRing(size_t capacity) : data_(capacity, 0), capacity_(capacity) {}

void JitterRing::store_locked(const uint8_t* in, size_t n) {
    if (n == 0) return;
    const size_t head = std::min(n, capacity_ - write_pos_);
    std::memcpy(data_.data() + write_pos_, in, head);
    std::memcpy(data_.data(), in + head, n - head);
    count_ += n;
    write_pos_ += n;
    if (write_pos_ >= capacity_) write_pos_ -= capacity_;
    if (waiters_ > 0) filled_.notify_all();
}

JitterRing::UnitWrite JitterRing::write_units(const void* src, size_t n, size_t unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    UnitWrite w;
    w.skipped = make_room(n, unit);
    const size_t room = capacity_ - count_;
    const size_t take = std::min(n, unit == 0 ? room : room - room % unit);
    store_locked(static_cast<const uint8_t*>(src), take);
    w.dropped = n - take;
    return w;
}

size_t JitterRing::read(void* dst, size_t max) {
    auto* out = static_cast<uint8_t*>(dst);
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min(count_, max);
    if (n == 0) return 0;
    const size_t head = std::min(n, capacity_ - read_pos_);
    std::memcpy(out, data_.data() + read_pos_, head);
    std::memcpy(out + head, data_.data(), n - head);
    drop_oldest(n);
    return n;
}

size_t JitterRing::available() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

bool JitterRing::wait_for_fill(size_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    const bool filled = filled_.wait_for(lock, timeout, [&] { return count_ >= bytes; });
    --waiters_;
    return filled;
}

void JitterRing::drop_oldest(size_t n) {
    count_ -= n;
    read_pos_ += n;
    if (read_pos_ >= capacity_) read_pos_ -= capacity_;
}

uint64_t JitterRing::expect_reader() {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = ++last_ticket_;
    return expected_;
}

size_t JitterRing::make_room(size_t n, size_t unit) {
    if (expected_ == 0 || unit == 0 || count_ + n <= capacity_) return 0;
    const size_t over = count_ + n - capacity_;
    const size_t drop = std::min(count_, (over + unit - 1) / unit * unit);
    drop_oldest(drop);
    return drop;
}

size_t JitterRing::trim_to_newest(size_t keep, uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket == expected_) expected_ = 0;
    if (count_ <= keep) return 0;
    const size_t drop = count_ - keep;
    drop_oldest(drop);
    return drop;
}

void JitterRing::forget_reader(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket == expected_) expected_ = 0;
}

uint64_t jitter_ring_capacity(uint32_t prefill_ms, uint32_t sample_rate, uint8_t channels) {
    const uint64_t ms = std::max<uint64_t>(5 * uint64_t{prefill_ms}, 100);
    return ms * (uint64_t{sample_rate} * pcm16_frame_bytes(channels)) / 1000;
}

uint64_t jitter_ring_prefill_bytes(uint32_t prefill_ms, uint32_t sample_rate, uint8_t channels) {
    const uint64_t frames = uint64_t{sample_rate} * prefill_ms / 1000;
    return frames * pcm16_frame_bytes(channels);
}

}  // namespace tw
