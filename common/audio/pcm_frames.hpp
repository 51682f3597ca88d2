#pragma once
// Frame bookkeeping of the audio classes, apart from any sound server.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tw {

// Bytes of one interleaved 16-bit frame; a zero channel count counts as one.
inline size_t pcm16_frame_bytes(unsigned channels) { return 2 * size_t{channels == 0 ? 1u : channels}; }

using CaptureCallback = std::function<void(const int16_t* samples, size_t frames)>;
using PullCallback = std::function<size_t(int16_t* out, size_t frames)>;

// Turns the byte chunks a record stream hands out into callback calls of whole
// interleaved 16-bit frames. A chunk without data (a hole in the stream)
// becomes that many bytes of zeros. A chunk that ends inside a frame keeps the
// partial frame until the next chunk completes it.
class FrameAssembler {
public:
    explicit FrameAssembler(uint32_t channels = 2);

    // `data` null means `bytes` bytes of silence.
    void push(const void* data, size_t bytes, const CaptureCallback& deliver);

    size_t frame_bytes() const { return frame_bytes_; }

private:
    static constexpr size_t kMaxChannels = 32;

    void copy_in(uint8_t* dst, const uint8_t* src, size_t n) const;

    size_t channels_;
    size_t frame_bytes_;
    alignas(int16_t) uint8_t partial_[2 * kMaxChannels] = {};
    size_t partial_bytes_ = 0;
    std::vector<int16_t> zeros_;    // silence for holes: grown on demand, never written
    std::vector<int16_t> aligned_;  // for data that does not start on a sample boundary
};

// Asks `pull` for up to `frames` frames into `out` and zeroes whatever it did
// not write, so `out` always ends up with `frames` whole frames. A callback
// that claims more than it was offered counts as having filled the buffer.
// Returns the frames that came from the callback.
size_t pull_frames(const PullCallback& pull, int16_t* out, size_t frames, uint32_t channels);

}  // namespace tw
