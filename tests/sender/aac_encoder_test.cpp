// The AAC encoder against Debian's real FFmpeg: its ADTS framing, its checks,
// and streams that FFmpeg's own tools read back as AAC-LC.
#include "sender/aac/aac_encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sender/aac/ffmpeg_loader.hpp"
#include "tests/support/ffmpeg_tools.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tone.hpp"

namespace tw {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(AdtsHeader, FieldsForRateChannelsAndLength) {
    struct Row {
        int rate;
        uint8_t channels;
        int payload;
        Bytes expected;
    } rows[] = {
        {48000, 2, 300, {0xFF, 0xF1, 0x4C, 0x80, 0x26, 0x7F, 0xFC}},
        {44100, 1, 300, {0xFF, 0xF1, 0x50, 0x40, 0x26, 0x7F, 0xFC}},
        // A rate without an index is written as 44100 Hz (index 4).
        {12345, 1, 300, {0xFF, 0xF1, 0x50, 0x40, 0x26, 0x7F, 0xFC}},
        // Channel configuration 6 puts its high bit into byte 2; the longest frame.
        {96000, 6, 8184, {0xFF, 0xF1, 0x41, 0x83, 0xFF, 0xFF, 0xFC}},
        {7350, 1, 0, {0xFF, 0xF1, 0x70, 0x40, 0x00, 0xFF, 0xFC}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.channels) + " ch, " +
                     std::to_string(r.payload) + " bytes");
        Bytes out = {0xAA};  // appended to, not replaced
        write_adts_header(out, r.rate, r.channels, r.payload);
        Bytes expected = r.expected;
        expected.insert(expected.begin(), 0xAA);
        EXPECT_EQ(out, expected);
    }
}

// A plain TEST rather than the fixture below: it does not load FFmpeg itself, so each refusal has
// to come from the argument checks and not from a missing library.
TEST(AacEncoderInit, RefusesRatesAndChannelCountsItCannotCarry) {
    struct Row {
        uint32_t rate;
        uint8_t channels;
        const char* message;
    } rows[] = {
        {1, 2, "AAC encoder: unsupported sample rate 1 Hz (must be one of 7350..96000)\n"},
        {44101, 2, "AAC encoder: unsupported sample rate 44101 Hz (must be one of 7350..96000)\n"},
        {48000, 0, "AAC encoder: unsupported channel count 0 (must be 1..6)\n"},
        {48000, 8, "AAC encoder: unsupported channel count 8 (must be 1..6)\n"},
        {48000, 255, "AAC encoder: unsupported channel count 255 (must be 1..6)\n"},
        // ADTS channel configuration 7 means eight channels.
        {48000, 7, "AAC encoder: 7 channels cannot be carried in ADTS (must be 1..6)\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        AacEncoder enc;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(enc.init(r.rate, r.channels));
        // Compared whole, so a second message after the first would fail too.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.message);
        // A failed encoder takes nothing in.
        const std::vector<int16_t> pcm(2048 * 8);
        // 2048 frames would fill two encoder frames of 1024, so the empty result comes from the
        // failed init and not from too little input.
        EXPECT_TRUE(enc.encode(pcm.data(), 2048).empty());
        EXPECT_EQ(enc.pending_frames(), 0u);
    }
}

class AacEncoderTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use an
    // encoder without the libraries. It runs before each test, so load_ffmpeg must bear being
    // called again in the same process.
    void SetUp() override { ASSERT_TRUE(load_ffmpeg("")) << "FFmpeg's libraries are needed here"; }
};

TEST_F(AacEncoderTest, AcceptsEveryAdtsRateAndOneToSixChannels) {
    for (uint32_t rate :
         {96000u, 88200u, 64000u, 48000u, 44100u, 32000u, 24000u, 22050u, 16000u, 12000u, 11025u, 8000u, 7350u}) {
        AacEncoder enc;
        EXPECT_TRUE(enc.init(rate, 2)) << rate;
    }
    for (uint8_t ch = 1; ch <= 6; ++ch) {
        AacEncoder enc;
        EXPECT_TRUE(enc.init(48000, ch)) << int(ch);
    }
}

// The encoder takes 1024 frames at a time while callers deliver 20 ms buffers, so the remainder
// has to survive between calls. The counts are frames, not samples: 480 stereo frames are 960
// values.
TEST_F(AacEncoderTest, KeepsInputShortOfAWholeEncoderFrame) {
    AacEncoder enc;
    ASSERT_TRUE(enc.init(48000, 2));
    const std::vector<int16_t> pcm = test::sine_frames(48000, {440, 440}, 0.5, 480);
    EXPECT_TRUE(enc.encode(pcm.data(), 480).empty());
    EXPECT_EQ(enc.pending_frames(), 480u);
    EXPECT_TRUE(enc.encode(pcm.data(), 480).empty());
    EXPECT_EQ(enc.pending_frames(), 960u);
    enc.encode(pcm.data(), 480);  // one encoder frame of 1024 goes in
    // 3 * 480 = 1440 frames given, 1024 consumed, 416 left.
    EXPECT_EQ(enc.pending_frames(), 416u);
    // Several encoder frames in one call.
    const std::vector<int16_t> more = test::sine_frames(48000, {440, 440}, 0.5, 4000);
    enc.encode(more.data(), 4000);
    // 416 + 4000 = 4416 frames hold four encoder frames (4096), which leaves 320. An encoder that
    // took only one per call would report 3392.
    EXPECT_EQ(enc.pending_frames(), (416u + 4000u) % 1024u);
}

}  // namespace

// Defined in tw itself, between two unnamed namespaces: inside one it would be a different type
// from the tw::AacEncoderTestAccess that other code can name.
struct AacEncoderTestAccess {
    static AVCodecContext* context(AacEncoder& e) { return e.codec_context; }
};

namespace {

TEST_F(AacEncoderTest, CodecThatRefusesFramesDoesNotGrowTheBacklog) {
    AacEncoder enc;
    ASSERT_TRUE(enc.init(48000, 2));
    // A draining codec refuses every further frame.
    ASSERT_EQ(ffmpeg_api().avcodec_send_frame(AacEncoderTestAccess::context(enc), nullptr), 0);
    const std::vector<int16_t> pcm = test::sine_frames(48000, {440, 440}, 0.5, 960);
    ::testing::internal::CaptureStderr();
    // 480000 frames go in and none can be encoded, so without a cap they would all pile up.
    for (int i = 0; i < 500; ++i) enc.encode(pcm.data(), 960);  // ten seconds of audio
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("avcodec_send_frame failed\n"), std::string::npos);
    EXPECT_LE(enc.pending_frames(), AacEncoder::kMaxBacklogEncoderFrames * 1024);
    // The lower bound shows that input is still held up to the cap; emptying the backlog on every
    // failure would not pass.
    EXPECT_GE(enc.pending_frames(), 1024u);
}

// Splits `bytes` at the ADTS frame lengths; every header must be the one the
// encoder should have written for its payload.
void expect_whole_adts_frames(const Bytes& bytes, int rate, uint8_t channels, size_t* frame_count) {
    size_t pos = 0, frames = 0;
    while (pos < bytes.size()) {
        ASSERT_GE(bytes.size() - pos, 7u) << "a cut header at " << pos;
        // The 13-bit length counts the header as well and is spread over three bytes: two bits,
        // eight bits, three bits. For 0x80 0x26 0x7F that is 0 + 304 + 3 = 307.
        const size_t len = ((bytes[pos + 3] & 3u) << 11) | (bytes[pos + 4] << 3) | (bytes[pos + 5] >> 5);
        // Also guarantees progress: a length of 0 would keep the loop at the same position for
        // ever.
        ASSERT_GE(len, 7u);
        ASSERT_LE(pos + len, bytes.size()) << "a cut frame at " << pos;
        Bytes expected;
        write_adts_header(expected, rate, channels, static_cast<int>(len - 7));
        ASSERT_EQ(Bytes(bytes.begin() + pos, bytes.begin() + pos + 7), expected) << "frame " << frames;
        pos += len;
        ++frames;
    }
    *frame_count = frames;
}

TEST_F(AacEncoderTest, FfprobeReadsTheFramesAsAacLc) {
    TW_REQUIRE_PRIVATE_NETNS();  // starts ffprobe
    struct Row {
        uint32_t rate;
        uint8_t channels;
    } rows[] = {{48000, 2}, {44100, 1}, {16000, 2}, {48000, 6}};
    test::TempDir dir;
    for (const auto& r : rows) {
        const std::string name = std::to_string(r.rate) + "-" + std::to_string(r.channels);
        SCOPED_TRACE(name);
        AacEncoder enc;
        ASSERT_TRUE(enc.init(r.rate, r.channels));
        // One entry per channel: the size of this vector sets how many channels are interleaved in
        // the tone.
        const std::vector<double> freqs(r.channels, 1000.0);
        Bytes stream;
        // Divides evenly for every rate in the table (44100 / 50 = 882), so 50 pieces are exactly
        // one second.
        const int piece = static_cast<int>(r.rate / 50);  // 20 ms, as the capture delivers it
        for (int i = 0; i < 50; ++i) {
            // The last argument is the position of the piece's first frame, which keeps the sine
            // continuous from piece to piece.
            const auto pcm = test::sine_frames(static_cast<int>(r.rate), freqs, 0.5, piece, int64_t(i) * piece);
            const Bytes out = enc.encode(pcm.data(), static_cast<unsigned>(piece));
            stream.insert(stream.end(), out.begin(), out.end());
        }
        // Stays 0 if the helper stops early, so the minimum below fails as well. At 48000 Hz that
        // minimum is 46 - 2 = 44 frames.
        size_t frames = 0;
        expect_whole_adts_frames(stream, static_cast<int>(r.rate), r.channels, &frames);
        // One second in, less the encoder's one frame of delay.
        EXPECT_GE(frames, r.rate / 1024 - 2);

        const std::string file = dir.file(name + ".aac");
        test::write_file(file, std::string(stream.begin(), stream.end()));
        auto probe = test::probe_audio(file);
        EXPECT_EQ(probe["format_name"], "aac");
        EXPECT_EQ(probe["codec_name"], "aac");
        EXPECT_EQ(probe["profile"], "LC");
        EXPECT_EQ(probe["sample_rate"], std::to_string(r.rate));
        EXPECT_EQ(probe["channels"], std::to_string(r.channels));
    }
}

}  // namespace
}  // namespace tw
