// Capture against a private sound server: pipe sources the test feeds, so the
// exact PCM that must come out is known.
#include "common/audio/pulse/pulse_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/audio/audio_capture.hpp"
#include "common/audio/device_layer.hpp"
#include "tests/support/pcm_recorder.hpp"
#include "tests/support/pulse_server.hpp"

namespace tw {
namespace {

using test::device_with_id;
using test::PcmRecorder;
using test::PulseServer;
using ::testing::HasSubstr;

// Distinct, never-zero samples, so that a lost, doubled or zeroed frame shows.
std::vector<int16_t> ramp(size_t frames, uint32_t channels, int seed = 1) {
    // Samples are interleaved, so one frame takes as many elements as there are channels.
    std::vector<int16_t> s(frames * channels);
    // The remainder is 0 to 29999, so adding 1 gives 1 to 30000, which fits 16 bits and is never
    // zero. With seed 1 the samples start 2, 9, 16, and the pattern repeats only after 30000
    // samples.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((i * 7 + seed) % 30000 + 1);
    return s;
}

// The class passes itself to the suite base as the template argument, which is how the base can
// reach the static modules() below.
class PulseCaptureTest : public test::PulseServerSuite<PulseCaptureTest> {
public:
    // The order matters: the device list test expects the sources in the order of these modules.
    // The null sink also brings its own monitor source, "out.monitor", while "out" itself serves
    // as a name that is not a source.
    static std::vector<std::string> modules() {
        return {
            "module-pipe-source source_name=feed_stereo file={dir}/feed_stereo format=s16le rate=48000 channels=2",
            "module-pipe-source source_name=feed_mono file={dir}/feed_mono format=s16le rate=44100 channels=1",
            "module-pipe-source source_name=feed_eight file={dir}/feed_eight format=s16le rate=16000 channels=8",
            "module-null-sink sink_name=out rate=48000 channels=2",
        };
    }
};

TEST_F(PulseCaptureTest, DeliversExactlyTheFedPcmOnItsOwnThread) {
    struct Case {
        const char* source;
        AudioFormat format;
        uint32_t buffer_frames;
    };
    // Each format equals that of its source, so the server neither resamples nor remixes and the
    // samples can be compared one for one. A buffer of 0 leaves the size to the server.
    const Case cases[] = {
        {"feed_stereo", {48000, 2, 1}, 960},
        {"feed_mono", {44100, 1, 1}, 441},
        {"feed_eight", {16000, 8, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        PulseCapture capture;
        ASSERT_TRUE(capture.open(device_with_id(c.source), c.format, c.buffer_frames));
        EXPECT_EQ(capture.format(), c.format);

        PcmRecorder recorder(c.format.channels);
        // Capture starts before anything is fed, so the first fed frame must also be the first one
        // recorded.
        ASSERT_TRUE(capture.start(recorder.callback()));
        EXPECT_TRUE(capture.is_running());
        // Half a second of audio: 24000 frames or 48000 samples for the stereo source, 8000 frames
        // or 64000 samples for the one with eight channels.
        const auto fed = ramp(c.format.sample_rate / 2, c.format.channels);
        ASSERT_TRUE(server_->feed(c.source, fed, c.format.channels));
        // Delivery runs on another thread, so the test waits for the last frame before stopping.
        // Stopping right after the feed could cut off the tail.
        ASSERT_TRUE(recorder.wait_for_frames(fed.size() / c.format.channels));
        capture.stop();
        EXPECT_FALSE(capture.is_running());

        EXPECT_EQ(recorder.samples(), fed);
        // One thread id over the whole run means the callback never moved between threads. The
        // next check shows that it is not the caller's.
        ASSERT_EQ(recorder.threads().size(), 1u);
        EXPECT_NE(recorder.threads()[0], std::this_thread::get_id());
    }
}

TEST_F(PulseCaptureTest, ReadsBackTheGrantedFragment) {
    struct Case {
        const char* source;
        uint32_t asked;
        uint32_t granted;  // 0: whatever the server chose, but some
    };
    const Case cases[] = {
        {"out.monitor", 960, 960},
        {"out.monitor", 4800, 4800},
        {"out.monitor", 0, 0},
        // A pipe source has a fixed latency of its own, which the server grants instead.
        {"feed_stereo", 96, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.asked));
        PulseCapture capture;
        // Before open there is no stream and so no fragment size to report, which makes 0 the
        // value for "not known yet".
        EXPECT_EQ(capture.buffer_frames(), 0u);
        ASSERT_TRUE(capture.open(device_with_id(c.source), {48000, 2, 1}, c.asked));
        // Where the server decides, the exact number is not fixed, so the test asks only that some
        // size was read back.
        if (c.granted != 0) {
            EXPECT_EQ(capture.buffer_frames(), c.granted);
        } else {
            EXPECT_GT(capture.buffer_frames(), 0u);
        }
    }
}

TEST_F(PulseCaptureTest, ConvertsToTheRequestedFormat) {
    // A stereo source with equal channels, captured as mono, must give the same samples.
    PulseCapture capture;
    // The rate stays at 48000, so only the channel count is converted and no resampling filter can
    // alter the samples.
    ASSERT_TRUE(capture.open(device_with_id("feed_stereo"), {48000, 1, 1}, 480));
    PcmRecorder recorder(1);
    ASSERT_TRUE(capture.start(recorder.callback()));
    auto mono = ramp(9600, 1, 5);
    std::vector<int16_t> stereo;
    // Writes each sample to both channels. Mixing down averages them, and (s + s) / 2 is s again,
    // so the mono result can be compared exactly.
    for (int16_t s : mono) stereo.insert(stereo.end(), {s, s});
    ASSERT_TRUE(server_->feed("feed_stereo", stereo, 2));
    ASSERT_TRUE(recorder.wait_for_frames(mono.size()));
    capture.stop();
    EXPECT_EQ(recorder.samples(), mono);
}

TEST_F(PulseCaptureTest, FailedOpenSaysWhyAndLeavesAnObjectThatCannotStart) {
    struct Case {
        const char* name;
        std::string id;
        AudioFormat format;
        const char* message;
        AudioFormat format_after;
    };
    const Case cases[] = {
        {"unknown id", "no_such_source", {44100, 1, 1}, "acquire_device (capture) failed\n", {48000, 2, 1}},
        {"empty id", "", {44100, 1, 1}, "acquire_device (capture) failed\n", {48000, 2, 1}},
        {"no channels",
         "feed_stereo",
         {48000, 0, 1},
         "pa_stream_new (capture) failed: Invalid argument\n",
         {48000, 0, 1}},
        {"rate 0", "feed_stereo", {0, 2, 1}, "pa_stream_new (capture) failed: Invalid argument\n", {0, 2, 1}},
        {"a sink, not a source",
         "out",
         {48000, 2, 1},
         "pa_stream_connect_record failed: No such entity\n",
         {48000, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PulseCapture capture;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(capture.open(device_with_id(c.id), c.format, 960));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(capture.format(), c.format_after);

        std::atomic<int> calls{0};
        EXPECT_FALSE(capture.start([&](const int16_t*, size_t) { ++calls; }));
        EXPECT_FALSE(capture.is_running());
        capture.stop();
    }
}

TEST_F(PulseCaptureTest, LifecycleEdges) {
    {  // start before open
        PulseCapture capture;
        EXPECT_FALSE(capture.start([](const int16_t*, size_t) {}));
        EXPECT_FALSE(capture.is_running());
    }
    {  // stop before start, and twice after
        PulseCapture capture;
        capture.stop();
        ASSERT_TRUE(capture.open(device_with_id("feed_mono"), {44100, 1, 1}, 441));
        // Stopping an opened capture that has not started must not close it: the start below still
        // has to succeed.
        capture.stop();
        ASSERT_TRUE(capture.start([](const int16_t*, size_t) {}));
        capture.stop();
        capture.stop();
        EXPECT_FALSE(capture.is_running());
    }
    {  // a source that delivers nothing does not hold up stop
        PulseCapture capture;
        ASSERT_TRUE(capture.open(device_with_id("feed_eight"), {16000, 8, 1}, 160));
        ASSERT_TRUE(capture.start([](const int16_t*, size_t) {}));
        // Gives the capture thread time to be waiting for audio that never comes, the state in
        // which a stop could hang.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        capture.stop();
        EXPECT_FALSE(capture.is_running());
    }
}

TEST_F(PulseCaptureTest, DestroyingARunningCaptureStopsIt) {
    // Declared before the capture, so it is destroyed after it and the callback's target outlives
    // the capture thread.
    auto recorder = std::make_shared<PcmRecorder>(2);
    auto capture = create_capture();
    ASSERT_TRUE(capture->open(device_with_id("feed_stereo"), {48000, 2, 1}, 960));
    ASSERT_TRUE(capture->start(recorder->callback()));
    ASSERT_TRUE(server_->feed("feed_stereo", ramp(4800, 2), 2));
    // Waits for only 960 of the 4800 fed frames, so the capture is still running when it is
    // destroyed.
    ASSERT_TRUE(recorder->wait_for_frames(960));
    capture.reset();
    // Nothing is delivered after destruction, even with more audio waiting.
    const size_t calls = recorder->calls();
    ASSERT_TRUE(server_->feed("feed_stereo", ramp(4800, 2), 2));
    // The 4800 frames last 100 ms at 48000 Hz, so a capture that was still alive would have time
    // to deliver some of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder->calls(), calls);
}

TEST_F(PulseCaptureTest, FactoryAndDeviceList) {
    auto capture = create_capture();
    // The default format is visible before any open, and it is the same one that stays after an
    // open that found no device.
    EXPECT_EQ(capture->format(), (AudioFormat{48000, 2, 1}));
    EXPECT_FALSE(capture->is_running());

    std::vector<std::string> ids;
    for (const DeviceInfo& d : enumerate_capture_devices()) ids.push_back(d.id);
    // ElementsAre checks the order as well as the contents. The sink appears only through its
    // monitor, and an extra device would fail the test too.
    EXPECT_THAT(ids, ::testing::ElementsAre("feed_stereo", "feed_mono", "feed_eight", "out.monitor"));
}

TEST(PulseCaptureLost, ASourceOrServerThatGoesAwayLeavesACaptureThatStopsCleanly) {
    for (auto loss : {PulseServer::Loss::module_unloaded, PulseServer::Loss::server_ended}) {
        SCOPED_TRACE(loss == PulseServer::Loss::server_ended ? "the server ends" : "the source is unloaded");
        // Each round starts a server of its own, because the loss damages it and a shared one
        // would spoil the tests that follow.
        PulseServer server({"module-pipe-source source_name=feed file={dir}/feed format=s16le rate=48000 channels=2"});
        ASSERT_TRUE(server.ok()) << server.log();
        PulseCapture capture;
        ASSERT_TRUE(capture.open(device_with_id("feed"), {48000, 2, 1}, 480));
        PcmRecorder recorder(2);
        ASSERT_TRUE(capture.start(recorder.callback()));
        const auto fed = ramp(4800, 2);
        ASSERT_TRUE(server.feed("feed", fed, 2));
        // All the audio must have arrived before the source is taken away. Otherwise the
        // comparison at the end would depend on timing.
        ASSERT_TRUE(recorder.wait_for_frames(4800));
        ASSERT_TRUE(server.lose(loss, "module-pipe-source"));
        // The stream is already dead here, so stop must return without waiting for an answer from
        // the server or for more audio.
        capture.stop();
        EXPECT_FALSE(capture.is_running());
        // The loss must neither remove what was delivered nor add silence or repeated frames after
        // it.
        EXPECT_EQ(recorder.samples(), fed);
    }
}

TEST(PulseCaptureNoServer, OpenFailsWhenNoServerCanBeReached) {
    // The server is first brought up and checked, so that the failure below comes from its end and
    // not from one that never started.
    PulseServer gone({});
    ASSERT_TRUE(gone.ok()) << gone.log();
    gone.stop();
    PulseCapture capture;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(capture.open(device_with_id("anything"), {48000, 2, 1}, 960));
    // Only this part of the message is fixed; the rest of the text may vary.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("No sound server reachable"));
    EXPECT_FALSE(capture.start([](const int16_t*, size_t) {}));
}

}  // namespace
}  // namespace tw
