#pragma once
// The byte ring between the receive thread (one writer) and the render threads
// and the prefill wait (readers). It knows nothing of samples: the writer
// names the unit (a frame's bytes) that its writes keep whole.
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/audio/pcm_frames.hpp"

namespace tw {

class JitterRing {
public:
    explicit JitterRing(size_t capacity);
    JitterRing(const JitterRing&) = delete;
    JitterRing& operator=(const JitterRing&) = delete;

    // The receive thread's write, under one lock. Unread bytes are never
    // overwritten, except that while a reader is expected the oldest whole
    // units give way first (`skipped`); of what then does not fit, whole units
    // are dropped from the end (`dropped`).
    struct UnitWrite {
        size_t skipped = 0;
        size_t dropped = 0;
    };
    UnitWrite write_units(const void* src, size_t n, size_t unit);
    // Copies up to max of the oldest bytes out; returns how many.
    size_t read(void* dst, size_t max);
    size_t available() const;
    size_t capacity() const { return capacity_; }
    // Waits until at least `bytes` are buffered or `timeout` has passed; true
    // once they are. A write wakes it at once.
    bool wait_for_fill(size_t bytes, std::chrono::milliseconds timeout);

    // An output device is about to start reading. Until its first read
    // (trim_to_newest with the ticket returned) or until it is given up
    // (forget_reader), writes drop the oldest audio for new audio: a device
    // that starts pulling late must find the newest audio, not audio as old
    // as its start-up delay.
    uint64_t expect_reader();
    // A started device's first read: drops the oldest bytes beyond `keep`
    // (whatever queued up while it was starting) and stops expecting it,
    // unless a later reader is expected by then. Returns the bytes dropped.
    size_t trim_to_newest(size_t keep, uint64_t ticket);
    void forget_reader(uint64_t ticket);

private:
    mutable std::mutex mutex_;
    std::condition_variable filled_;
    unsigned waiters_ = 0;  // wait_for_fill calls under way: writes notify only then
    std::vector<uint8_t> data_;
    const size_t capacity_;
    size_t write_pos_ = 0;
    size_t read_pos_ = 0;
    size_t count_ = 0;
    uint64_t expected_ = 0;  // ticket of the reader expected, 0: none
    uint64_t last_ticket_ = 0;

    // Under the mutex:
    void drop_oldest(size_t n);
    // While a reader is expected: drops the oldest bytes, in whole units of
    // `unit` bytes, until n more bytes fit; returns how many it dropped. Does
    // nothing (0) otherwise.
    size_t make_room(size_t n, size_t unit);
    void store_locked(const uint8_t* in, size_t n);  // n fits
};

// Bytes for max(5 x prefill_ms, 100) ms of the stream format, in 64 bits so no
// product of a clamped prefill (at most 500 ms) and any header values can wrap.
uint64_t jitter_ring_capacity(uint32_t prefill_ms, uint32_t sample_rate, uint8_t channels);
// Bytes of the whole 16-bit frames in prefill_ms of the stream format: what
// the ring holds before playback starts, and again before it resumes after
// the ring ran dry.
uint64_t jitter_ring_prefill_bytes(uint32_t prefill_ms, uint32_t sample_rate, uint8_t channels);

}  // namespace tw
