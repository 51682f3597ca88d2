// Playback against a private sound server: what reaches the null sink is read
// back from its monitor and compared frame by frame with what was pulled.
#include "common/audio/pulse/pulse_playback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>

#include "common/audio/audio_playback.hpp"
#include "common/audio/device_layer.hpp"
#include "common/audio/pulse/pulse_capture.hpp"
#include "tests/support/pcm_recorder.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using test::device_with_id;
using test::PcmRecorder;
using test::PulseServer;
using ::testing::HasSubstr;

// An idle null sink sleeps up to two seconds before it notices a new stream.
constexpr int kSinkWakeMs = 15000;

// A pull callback that writes a never-zero ramp and gives short measure by
// a fixed pattern (every fifth call half, every seventh nothing), logging the
// exact frames the output must carry: what it wrote, then silence for the rest.
class ScriptedSource {
public:
    explicit ScriptedSource(uint32_t channels) : channels_(channels) {}

    std::function<size_t(int16_t*, size_t)> callback() {
        return [this](int16_t* out, size_t frames) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_;
            max_asked_ = std::max(max_asked_, frames);
            size_t give = calls_ % 7 == 3 ? 0 : calls_ % 5 == 2 ? frames / 2 : frames;
            for (size_t i = 0; i < give * channels_; ++i) {
                out[i] = static_cast<int16_t>(next_++ % 30000 + 1);
                expected_.push_back(out[i]);
            }
            // Garbage where nothing was written: the class must zero it.
            for (size_t i = give * channels_; i < frames * channels_; ++i) out[i] = 0x5555;
            expected_.insert(expected_.end(), (frames - give) * channels_, 0);
            return give;
        };
    }
    std::vector<int16_t> expected() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return expected_;
    }
    size_t calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t max_asked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return max_asked_;
    }

private:
    const uint32_t channels_;
    mutable std::mutex mutex_;
    size_t calls_ = 0;
    size_t max_asked_ = 0;
    uint32_t next_ = 0;
    std::vector<int16_t> expected_;
};

class PulsePlaybackTest : public test::PulseServerSuite<PulsePlaybackTest> {
public:
    static std::vector<std::string> modules() {
        return {
            "module-null-sink sink_name=out rate=48000 channels=2",
            "module-null-sink sink_name=out_mono rate=22050 channels=1",
        };
    }

protected:
    // Buffer latency of the one playback stream on the server, in microseconds;
    // -1 unless there is exactly one (the stream of an earlier case goes away
    // only when the server notices that its client has closed).
    static long stream_buffer_usec() {
        std::string text;
        if (server_->pactl({"list", "sink-inputs"}, &text) != 0) return -1;
        const std::regex latency("Buffer Latency: ([0-9]+) usec");
        std::sregex_iterator it(text.begin(), text.end(), latency), end;
        if (it == end || std::next(it) != end) return -1;
        return std::stol((*it)[1]);
    }
};

TEST_F(PulsePlaybackTest, PrimesWithSilenceThenPlaysExactlyWhatWasPulled) {
    struct Case {
        const char* sink;
        AudioFormat format;
        uint32_t buffer_frames;
    };
    // Half a second of buffer: a loaded machine (sanitizers, parallel tests) must
    // not make the stream run dry, or the server's own silence would show.
    const Case cases[] = {
        {"out", {48000, 2, 1}, 24000},
        {"out_mono", {22050, 1, 1}, 11025},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sink);
        const std::string sink = c.sink;
        // A suspended sink consumes nothing: the stream's buffer stays as start left it.
        ASSERT_EQ(server_->pactl({"suspend-sink", sink, "1"}), 0);

        PulseCapture monitor;
        ASSERT_TRUE(monitor.open(device_with_id(sink + ".monitor"), c.format, c.buffer_frames / 40));
        PcmRecorder recorded(c.format.channels);
        ASSERT_TRUE(monitor.start(recorded.callback()));

        PulsePlayback playback;
        ASSERT_TRUE(playback.open(device_with_id(sink), c.format, c.buffer_frames));
        const uint32_t granted = playback.buffer_frames();
        EXPECT_GT(granted, 0u);
        ScriptedSource source(c.format.channels);
        ASSERT_TRUE(playback.start(source.callback()));
        EXPECT_TRUE(playback.is_running());

        // One full buffer of silence is queued, and with no room left nothing is pulled.
        const long granted_usec = static_cast<long>(uint64_t{granted} * 1000000 / c.format.sample_rate);
        long usec = -1;
        test::wait_until([&] { return (usec = stream_buffer_usec()) >= granted_usec; }, kSinkWakeMs);
        EXPECT_EQ(usec, granted_usec);
        EXPECT_EQ(source.calls(), 0u);

        ASSERT_EQ(server_->pactl({"suspend-sink", sink, "0"}), 0);
        const size_t want = granted + c.format.sample_rate / 2;
        ASSERT_TRUE(recorded.wait_for_frames(want));
        // Suspended again, the sink plays nothing more, so however long the
        // stops below take, all that was played was pulled before it, and the
        // stream holds what was pulled but not yet played: never more than
        // its buffer, as the class writes only what the server asks for.
        ASSERT_EQ(server_->pactl({"suspend-sink", sink, "1"}), 0);
        const long held = stream_buffer_usec();
        EXPECT_GE(held, 0);
        EXPECT_LE(held, granted_usec);
        monitor.stop();
        playback.stop();
        EXPECT_FALSE(playback.is_running());
        EXPECT_LE(source.max_asked(), granted);
        ASSERT_EQ(server_->pactl({"suspend-sink", sink, "0"}), 0);

        const auto out = recorded.samples();
        const auto expected = source.expected();
        const size_t lead = granted * c.format.channels;
        ASSERT_GE(out.size(), lead);
        size_t zeros = 0;
        while (zeros < out.size() && out[zeros] == 0) ++zeros;
        // The server drops the monitor's first fragment when the sink wakes up,
        // so up to one fragment of the priming silence goes unseen.
        EXPECT_LE(zeros, lead);
        EXPECT_GE(zeros, lead - monitor.buffer_frames() * c.format.channels);
        // Everything played after the silence is compared: at least the half second waited for.
        const size_t n = out.size() - zeros;
        ASSERT_LE(n, expected.size()) << "more was played than pulled";
        ASSERT_GE(n, c.format.sample_rate / 2 * c.format.channels);
        auto diff = std::mismatch(expected.begin(), expected.begin() + static_cast<long>(n),
                                  out.begin() + static_cast<long>(zeros));
        EXPECT_TRUE(diff.first == expected.begin() + static_cast<long>(n))
            << "played audio differs from the pulled audio at sample " << (diff.first - expected.begin()) << " of " << n
            << ": played " << *diff.second << ", pulled " << *diff.first;
    }
}

TEST_F(PulsePlaybackTest, FailedOpenSaysWhyAndLeavesAnObjectThatCannotStart) {
    struct Case {
        const char* name;
        std::string id;
        AudioFormat format;
        const char* message;
        AudioFormat format_after;
    };
    const Case cases[] = {
        {"unknown id", "no_such_sink", {44100, 1, 1}, "acquire_device (playback) failed\n", {48000, 2, 1}},
        {"empty id", "", {44100, 1, 1}, "acquire_device (playback) failed\n", {48000, 2, 1}},
        {"no channels", "out", {48000, 0, 1}, "pa_stream_new (playback) failed: Invalid argument\n", {48000, 0, 1}},
        {"rate too high",
         "out",
         {10000000, 2, 1},
         "pa_stream_new (playback) failed: Invalid argument\n",
         {10000000, 2, 1}},
        {"a source, not a sink",
         "out.monitor",
         {48000, 2, 1},
         "pa_stream_connect_playback failed: No such entity\n",
         {48000, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PulsePlayback playback;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(playback.open(device_with_id(c.id), c.format, 960));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(playback.format(), c.format_after);
        EXPECT_FALSE(playback.start([](int16_t*, size_t) -> size_t { return 0; }));
        EXPECT_FALSE(playback.is_running());
        playback.stop();
    }
}

TEST_F(PulsePlaybackTest, LifecycleEdges) {
    {  // start before open
        PulsePlayback playback;
        EXPECT_FALSE(playback.start([](int16_t*, size_t) -> size_t { return 0; }));
        EXPECT_FALSE(playback.is_running());
    }
    {  // stop before start, and twice after; a callback that never gives anything
        PulsePlayback playback;
        playback.stop();
        ASSERT_TRUE(playback.open(device_with_id("out_mono"), {22050, 1, 1}, 441));
        playback.stop();
        std::atomic<int> calls{0};
        ASSERT_TRUE(playback.start([&](int16_t*, size_t) -> size_t {
            ++calls;
            return 0;
        }));
        EXPECT_FALSE(playback.start([](int16_t*, size_t) -> size_t { return 0; }));
        EXPECT_TRUE(test::wait_until([&] { return calls.load() > 0; }, kSinkWakeMs));
        playback.stop();
        playback.stop();
        EXPECT_FALSE(playback.is_running());
    }
}

TEST_F(PulsePlaybackTest, DestroyingARunningPlaybackStopsIt) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto playback = create_playback();
    ASSERT_TRUE(playback->open(device_with_id("out"), {48000, 2, 1}, 960));
    ASSERT_TRUE(playback->start([calls](int16_t*, size_t frames) -> size_t {
        ++*calls;
        return frames;
    }));
    ASSERT_TRUE(test::wait_until([&] { return calls->load() > 0; }, kSinkWakeMs));
    playback.reset();
    const int after = calls->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls->load(), after);
}

TEST_F(PulsePlaybackTest, FactoryAndDeviceList) {
    auto playback = create_playback();
    EXPECT_EQ(playback->format(), (AudioFormat{48000, 2, 1}));
    EXPECT_FALSE(playback->is_running());

    std::vector<std::string> ids;
    for (const DeviceInfo& d : enumerate_playback_devices()) ids.push_back(d.id);
    EXPECT_THAT(ids, ::testing::ElementsAre("out", "out_mono"));
}

TEST(PulsePlaybackLost, ASinkOrServerThatGoesAwayLeavesAPlaybackThatStopsCleanly) {
    for (auto loss : {PulseServer::Loss::module_unloaded, PulseServer::Loss::server_ended}) {
        SCOPED_TRACE(loss == PulseServer::Loss::server_ended ? "the server ends" : "the sink is unloaded");
        PulseServer server({"module-null-sink sink_name=out rate=48000 channels=2"});
        ASSERT_TRUE(server.ok()) << server.log();
        PulsePlayback playback;
        ASSERT_TRUE(playback.open(device_with_id("out"), {48000, 2, 1}, 960));
        std::atomic<int> calls{0};
        ASSERT_TRUE(playback.start([&](int16_t*, size_t frames) -> size_t {
            ++calls;
            return frames;
        }));
        ASSERT_TRUE(test::wait_until([&] { return calls.load() > 0; }, kSinkWakeMs));
        ASSERT_TRUE(server.lose(loss, "module-null-sink"));
        playback.stop();
        EXPECT_FALSE(playback.is_running());
    }
}

TEST(PulsePlaybackNoServer, OpenFailsWhenNoServerCanBeReached) {
    PulseServer gone({});
    ASSERT_TRUE(gone.ok()) << gone.log();
    gone.stop();
    PulsePlayback playback;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(playback.open(device_with_id("anything"), {48000, 2, 1}, 960));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("No sound server reachable"));
    EXPECT_FALSE(playback.start([](int16_t*, size_t) -> size_t { return 0; }));
}

}  // namespace
}  // namespace tw
