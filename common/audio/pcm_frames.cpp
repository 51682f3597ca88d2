/*
 * Cuts a byte stream into whole interleaved 16-bit frames for capture, and fills playback buffers
 * from a callback. push first completes the frame left over from the previous chunk, then delivers
 * the whole frames, then stores the tail in partial_, so bytes keep their order across chunks.
 */
#include "common/audio/pcm_frames.hpp"

#include <algorithm>
#include <cstring>

namespace tw {

FrameAssembler::FrameAssembler(uint32_t channels)
    : channels_(std::clamp<size_t>(channels, 1, kMaxChannels)), frame_bytes_(2 * channels_) {}

void FrameAssembler::copy_in(uint8_t* dst, const uint8_t* src, size_t n) const {
    if (src)
        std::memcpy(dst, src, n);
    else
        std::memset(dst, 0, n);
}

void FrameAssembler::push(const void* data, size_t bytes, const CaptureCallback& deliver) {
    auto* src = static_cast<const uint8_t*>(data);
    auto advance = [&](size_t n) {
        if (src) src += n;
        bytes -= n;
    };

    // Stereo frames are 4 bytes: a 10-byte chunk delivers 2 frames and keeps 2 bytes; a following
    // 6-byte chunk completes that frame, delivers it alone, then delivers 1 more.
    if (partial_bytes_ > 0) {
        size_t take = std::min(frame_bytes_ - partial_bytes_, bytes);
        copy_in(partial_ + partial_bytes_, src, take);
        partial_bytes_ += take;
        advance(take);
        if (partial_bytes_ < frame_bytes_) return;
        partial_bytes_ = 0;
        if (deliver) deliver(reinterpret_cast<const int16_t*>(partial_), 1);
    }

    size_t frames = bytes / frame_bytes_;
    if (frames > 0) {
        size_t samples = frames * channels_;
        const int16_t* samples_at = nullptr;
        if (!src) {
            if (zeros_.size() < samples) zeros_.resize(samples);
            samples_at = zeros_.data();
        } else if (reinterpret_cast<uintptr_t>(src) % alignof(int16_t) != 0) {
            // Samples must be read through an aligned pointer, so data at an odd address is copied
            // first.
            aligned_.resize(samples);
            std::memcpy(aligned_.data(), src, samples * 2);
            samples_at = aligned_.data();
        } else {
            samples_at = reinterpret_cast<const int16_t*>(src);
        }
        if (deliver) deliver(samples_at, frames);
        advance(frames * frame_bytes_);
    }

    if (bytes > 0) {
        copy_in(partial_, src, bytes);
        partial_bytes_ = bytes;
    }
}

size_t pull_frames(const PullCallback& pull, int16_t* out, size_t frames, uint32_t channels) {
    size_t got = pull ? std::min(pull(out, frames), frames) : 0;
    if (got < frames) {
        // With 480 frames wanted, 300 pulled and 2 channels, zeroing starts at sample 600 and
        // covers 180 frames.
        std::memset(out + got * channels, 0, (frames - got) * channels * sizeof(int16_t));
    }
    return got;
}

}  // namespace tw
