#pragma once
// 16-bit PCM in, AAC-LC frames with ADTS headers out, through the FFmpeg
// entry points that the loader found at run time.
#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace tw {

class AacEncoder {
public:
    AacEncoder() = default;
    ~AacEncoder();
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // Needs a loaded FFmpeg. Prints its reason to stderr when it fails.
    bool init(uint32_t rate, uint8_t channels);
    // Zero or more whole ADTS frames; input short of an encoder frame waits
    // in `pending` for the next call.
    std::vector<uint8_t> encode(const int16_t* samples, unsigned frames);

    // Whole frames received but not yet encoded.
    size_t pending_frames() const { return channels ? pending.size() / channels : 0; }

    // Frames kept unencoded at most while the codec refuses frames.
    static constexpr size_t kMaxBacklogEncoderFrames = 8;

private:
    friend struct AacEncoderTestAccess;
    AVCodecContext* codec_context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    std::vector<int16_t> pending;  // interleaved
};

// MPEG-4 sampling frequency index of `rate`; -1 when it has none.
int aac_sampling_frequency_index(uint32_t rate);

// Appends the 7-byte ADTS header (AAC-LC, no CRC) of a frame carrying
// `payload_length` bytes.
void write_adts_header(std::vector<uint8_t>& out, int rate, uint8_t channels, int payload_length);

}  // namespace tw
