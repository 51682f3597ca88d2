// Listening checks: which tone a stretch of audio carries, or silence, on
// made-up audio and on what a real sink plays.
#include "tests/support/listening.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "tests/support/pulse_server.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/wait.hpp"

namespace tw::test {
namespace {

const std::vector<double> kTones{440, 1000};

TEST(Hear, TellsTonesSilenceAndOtherSound) {
    constexpr int kRate = 48000, kFrames = kRate * 4 / 10;
    auto with_dropouts = sine_frames(kRate, {440, 440}, 0.5, kFrames);
    for (size_t i = 0; i < with_dropouts.size(); i += 2 * 960 * 20)  // 10 ms of every 200 ms gone
        std::fill_n(with_dropouts.begin() + static_cast<long>(i), std::min<size_t>(2 * 480, with_dropouts.size() - i),
                    0);
    std::mt19937 random(1);
    auto noise = [&](double amplitude) {
        std::normal_distribution<double> n(0, amplitude * 32767);
        std::vector<int16_t> v(2 * kFrames);
        for (auto& s : v) s = static_cast<int16_t>(std::clamp(n(random), -32767.0, 32767.0));
        return v;
    };
    auto both = sine_frames(kRate, {440, 1000}, 0.5, kFrames);
    // Every 7 ms piece a datagram's worth of 350 frames, one in twenty of them lost:
    // the tone jumps in phase where each one is missing.
    auto with_losses = sine_frames(kRate, {1000, 1000}, 0.5, kFrames * 21 / 20);
    for (size_t piece = 19; (piece + 1) * 700 <= with_losses.size(); piece += 19)
        with_losses.erase(with_losses.begin() + static_cast<long>(piece * 700),
                          with_losses.begin() + static_cast<long>((piece + 1) * 700));
    auto quiet_tone = sine_frames(kRate, {1000, 1000}, 0.002, kFrames);  // -54 dBFS
    auto faint_tone = sine_frames(kRate, {1000, 1000}, 0.01, kFrames);   // -40 dBFS
    struct Row {
        const char* what;
        std::vector<int16_t> samples;
        int tone;
    };
    const Row rows[] = {
        {"440 Hz", sine_frames(kRate, {440, 440}, 0.5, kFrames), 0},
        {"1000 Hz", sine_frames(kRate, {1000, 1000}, 0.5, kFrames), 1},
        {"1000 Hz on one channel", sine_frames(kRate, {0, 1000}, 0.5, kFrames), 1},
        {"440 Hz with dropouts", with_dropouts, 0},
        {"1000 Hz with lost pieces", with_losses, 1},
        {"faint 1000 Hz", faint_tone, 1},
        {"digital silence", std::vector<int16_t>(2 * kFrames, 0), Heard::kSilence},
        {"tone below -50 dBFS", quiet_tone, Heard::kSilence},
        {"noise below -50 dBFS", noise(0.001), Heard::kSilence},
        {"loud noise", noise(0.3), Heard::kSomethingElse},
        {"another tone", sine_frames(kRate, {700, 700}, 0.5, kFrames), Heard::kSomethingElse},
        {"each channel another tone", both, Heard::kSomethingElse},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(hear(r.samples, 2, kRate, kTones).tone, r.tone);
    }
    const Heard pure = hear(rows[0].samples, 2, kRate, kTones);
    EXPECT_NEAR(pure.level_dbfs, -6.0, 0.2);
    ASSERT_EQ(pure.share.size(), 2u);
    EXPECT_GT(pure.share[0], 0.9);
    EXPECT_LT(pure.share[1], 0.05);
    const Heard mix = hear(both, 2, kRate, kTones);
    EXPECT_NEAR(mix.share[0], 0.5, 0.1);
    EXPECT_NEAR(mix.share[1], 0.5, 0.1);
}

TEST(CountGaps, FindsEachDropoutInATone) {
    constexpr int kRate = 48000;
    const auto tone = sine_frames(kRate, {1000, 1000}, 0.5, kRate);
    auto cut = [&](std::vector<std::pair<int, int>> holes_ms) {  // {start, length}
        auto s = tone;
        for (auto [at, len] : holes_ms) std::fill_n(s.begin() + at * 96, len * 96, int16_t{0});
        return s;
    };
    EXPECT_EQ(count_gaps(tone, 2, kRate), 0u);
    EXPECT_EQ(count_gaps(cut({{100, 5}}), 2, kRate), 1u);
    EXPECT_EQ(count_gaps(cut({{100, 5}, {300, 20}, {900, 3}}), 2, kRate), 3u);
    size_t first = 0;
    EXPECT_EQ(count_gaps(cut({{300, 20}, {100, 5}}), 2, kRate, 2, &first), 2u);
    EXPECT_NEAR(static_cast<double>(first), 100.0 * kRate / 1000, 2) << "where the first gap begins";
    EXPECT_EQ(count_gaps(cut({{100, 1}}), 2, kRate), 0u) << "shorter than the limit";
    EXPECT_EQ(count_gaps(std::vector<int16_t>(9600, 0), 2, kRate), 1u) << "one long silence is one gap";
}

class SinkListenerTest : public PulseServerSuite<SinkListenerTest> {
public:
    static std::vector<std::string> modules() { return {"module-null-sink sink_name=out rate=48000 channels=2"}; }
};

TEST_F(SinkListenerTest, HearsWhatAPlayerPlaysAndSilenceAfterIt) {
    SinkListener listener("out");
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(listener.wait_for(kTones, Heard::kSilence, 10000).tone, Heard::kSilence);

    for (int t : {0, 1}) {
        TonePlayer player("out", kTones[static_cast<size_t>(t)]);
        ASSERT_TRUE(player.ok());
        EXPECT_EQ(listener.wait_for(kTones, t, 10000).tone, t);
        // A second more of it recorded: the windows hold only this tone now.
        const size_t heard_at = listener.recorded_frames();
        ASSERT_TRUE(wait_until([&] { return listener.recorded_frames() >= heard_at + 48000; }, 10000));
        const Heard h = listener.heard(kTones);
        EXPECT_EQ(h.tone, t);
        EXPECT_NEAR(h.level_dbfs, -6.0, 1.0);
        EXPECT_EQ(count_gaps(listener.last(800), 2, 48000), 0u) << "the player keeps up";
        const std::vector<int16_t> next = listener.next(500);
        EXPECT_EQ(next.size(), 2u * 24000) << "what comes next, whole";
        EXPECT_EQ(hear(next, 2, 48000, kTones).tone, t);
    }
    EXPECT_EQ(listener.wait_for(kTones, Heard::kSilence, 10000).tone, Heard::kSilence) << "once the player is gone";
    EXPECT_EQ(listener.last(200).size(), 2u * 9600);
}

}  // namespace
}  // namespace tw::test
