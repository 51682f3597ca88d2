/*
 * Turns interleaved 16-bit PCM into AAC frames with ADTS headers. init checks the rate and channel
 * count, builds the codec context, frame and packet as locals, and hands them to the members only
 * when every step has worked. encode then queues its input in `pending`, feeds the codec blocks of
 * exactly its frame size and puts a header before each packet that comes out. Until init has
 * succeeded, encode returns nothing and queues nothing.
 */
#include "sender/aac/aac_encoder.hpp"

#include <cstdio>

#include "sender/aac/ffmpeg_loader.hpp"

namespace tw {
namespace {

constexpr uint32_t kSamplingFrequencies[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};
constexpr int kBitRate = 128000;
constexpr int kIndexWhenUnknown = 4;  // 44100 Hz

}  // namespace

// The index is the position in the table, so its order matters: 48000 gives 3 and 44100 gives 4.
int aac_sampling_frequency_index(uint32_t rate) {
    for (int i = 0; i < static_cast<int>(std::size(kSamplingFrequencies)); ++i)
        if (kSamplingFrequencies[i] == rate) return i;
    return -1;
}

void write_adts_header(std::vector<uint8_t>& out, int rate, uint8_t channels, int payload_length) {
    int index = rate < 0 ? -1 : aac_sampling_frequency_index(static_cast<uint32_t>(rate));
    // An unknown rate is labelled as 44100 Hz instead of being refused. encode does not get here,
    // since init admits only rates from the table.
    if (index < 0) index = kIndexWhenUnknown;
    // The length field counts the header too and has 13 bits, split 2, 8 and 3 over three bytes,
    // so the total must stay within 8191. For 200 payload bytes at 48000 Hz in stereo it is 207,
    // and the header reads FF F1 4C 80 19 FF FC.
    const unsigned length = static_cast<unsigned>(payload_length + 7);
    const uint8_t header[7] = {
        0xFF,
        0xF1,
        static_cast<uint8_t>(0x40 | (index << 2) | ((channels >> 2) & 1)),
        static_cast<uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3)),
        static_cast<uint8_t>((length >> 3) & 0xFF),
        static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
        0xFC,
    };
    out.insert(out.end(), header, header + 7);
}

AacEncoder::~AacEncoder() {
    // The free functions come from the loaded library. Without it init allocates nothing, so
    // nothing is left to free.
    if (!ffmpeg_loaded()) return;
    const FfmpegApi& av = ffmpeg_api();
    if (frame) av.av_frame_free(&frame);
    if (packet) av.av_packet_free(&packet);
    if (codec_context) av.avcodec_free_context(&codec_context);
}

bool AacEncoder::init(uint32_t rate, uint8_t ch) {
    if (aac_sampling_frequency_index(rate) < 0) {
        std::fprintf(stderr, "AAC encoder: unsupported sample rate %u Hz (must be one of 7350..96000)\n", rate);
        return false;
    }
    // ADTS channel configuration 7 stands for eight channels, so seven cannot
    // be described at all.
    if (ch == 7) {
        std::fprintf(stderr, "AAC encoder: 7 channels cannot be carried in ADTS (must be 1..6)\n");
        return false;
    }
    // Zero wraps to 255 and fails the same test as 8, which gives 7. Since 7 was turned away
    // above, 1 to 6 pass.
    if (static_cast<uint8_t>(ch - 1) > 6) {
        std::fprintf(stderr, "AAC encoder: unsupported channel count %u (must be 1..6)\n", static_cast<unsigned>(ch));
        return false;
    }
    sample_rate = rate;
    channels = ch;

    if (!ffmpeg_loaded()) {
        std::fprintf(stderr, "AAC codec not found\n");
        return false;
    }
    const FfmpegApi& av = ffmpeg_api();
    AVCodecContext* ctx = nullptr;
    AVFrame* f = nullptr;
    // Frees what this call allocated so far.
    auto fail = [&](const char* message) {
        std::fputs(message, stderr);
        if (f) av.av_frame_free(&f);
        if (ctx) av.avcodec_free_context(&ctx);
        return false;
    };
    const AVCodec* codec = av.avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return fail("AAC codec not found\n");
    ctx = av.avcodec_alloc_context3(codec);
    if (!ctx) return fail("avcodec_alloc_context3 failed\n");
    ctx->bit_rate = kBitRate;
    ctx->sample_rate = static_cast<int>(rate);
    // Planar float: each channel has its own plane, which is the layout encode fills.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av.av_channel_layout_default(&ctx->ch_layout, ch);
    if (av.avcodec_open2(ctx, codec, nullptr) < 0) return fail("avcodec_open2 failed\n");
    f = av.av_frame_alloc();
    if (!f) return fail("av_frame_alloc failed\n");
    f->format = ctx->sample_fmt;
    f->sample_rate = static_cast<int>(rate);
    // A default layout owns no memory, so a plain copy is a full copy.
    f->ch_layout = ctx->ch_layout;
    // The codec sets frame_size when it is opened, so this must follow avcodec_open2. Format,
    // layout and sample count must all be set before av_frame_get_buffer, which sizes the planes
    // from them.
    f->nb_samples = ctx->frame_size;
    if (av.av_frame_get_buffer(f, 0) < 0) return fail("av_frame_get_buffer failed\n");
    AVPacket* p = av.av_packet_alloc();
    if (!p) return fail("av_packet_alloc failed\n");
    // Ownership passes to the members here, after the last step that can fail; the destructor
    // frees them from now on.
    codec_context = ctx;
    packet = p;
    frame = f;
    return true;
}

std::vector<uint8_t> AacEncoder::encode(const int16_t* samples, unsigned frames) {
    std::vector<uint8_t> out;
    if (!codec_context || !frame) return out;
    pending.insert(pending.end(), samples, samples + static_cast<size_t>(frames) * channels);

    const size_t n = static_cast<size_t>(codec_context->frame_size);
    const size_t available = pending.size() / channels;
    // With a frame size of 1024, calls of 480 frames return nothing twice; the third makes 1440,
    // encodes 1024 and leaves 416. A frame size of 0 must stop here, or the loop below would not
    // advance.
    if (n == 0 || n > available) return out;

    const FfmpegApi& av = ffmpeg_api();
    constexpr float kScale = 1.0f / 32768.0f;
    size_t done = 0;
    do {
        // The codec may still hold a reference to the samples sent last time; this gives the frame
        // its own buffer before it is overwritten.
        if (av.av_frame_make_writable(frame) < 0) break;
        for (unsigned c = 0; c < channels; ++c) {
            float* plane = reinterpret_cast<float*>(frame->extended_data[c]);
            // Starts at channel c of the first unencoded frame; stepping by the channel count then
            // picks out that channel alone.
            const int16_t* in = pending.data() + done * channels + c;
            for (size_t j = 0; j < n; ++j) plane[j] = static_cast<float>(in[j * channels]) * kScale;
        }
        frame->nb_samples = static_cast<int>(n);
        if (av.avcodec_send_frame(codec_context, frame) < 0) {
            std::fprintf(stderr, "avcodec_send_frame failed\n");
            // `done` has not moved yet, so the refused samples stay in `pending` and are tried
            // again on the next call.
            break;
        }
        // One frame sent may yield no packet or several, so this drains the codec until it has no
        // more to give.
        while (av.avcodec_receive_packet(codec_context, packet) == 0) {
            write_adts_header(out, static_cast<int>(sample_rate), channels, packet->size);
            out.insert(out.end(), packet->data, packet->data + packet->size);
            av.av_packet_unref(packet);
        }
        done += n;
    } while (done + n <= available);

    // Removed once after the loop, so the remaining samples are shifted only once however many
    // blocks were encoded.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done * channels));
    // A codec that keeps refusing frames must not grow the backlog for ever on
    // the capture thread: keep the newest few encoder frames, drop the rest.
    const size_t limit = kMaxBacklogEncoderFrames * n * channels;
    if (pending.size() > limit)
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending.size() - limit));
    return out;
}

}  // namespace tw
