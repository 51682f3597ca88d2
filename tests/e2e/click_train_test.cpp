// The latency analysis on made-up recordings: every click of a train heard
// directly (turned down) and again later at full level, with latencies that
// move, gaps, strays and a jump in the train's phase.
#include "tests/support/click_train.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tw::test {
namespace {

constexpr int kRate = 48000, kChannels = 2, kPeriodMs = 500;

// Adds a copy of `train`, shifted by `at` frames and scaled, into `into`.
void add_click(std::vector<int16_t>& into, size_t at_frame, double scale) {
    for (size_t i = at_frame; i < at_frame + 48 && i * kChannels < into.size(); ++i) {
        for (int c = 0; c < kChannels; ++c) {
            const double v = into[i * kChannels + c] + scale * 0.9 * 32767;
            into[i * kChannels + c] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
        }
    }
}

TEST(ClickTrain, IsOneShortPulsePerPeriod) {
    const auto train = click_train(kRate, kChannels, kPeriodMs, 2);
    ASSERT_EQ(train.size(), 2u * kRate * kChannels);
    size_t loud = 0;
    for (size_t i = 0; i < train.size(); i += kChannels) loud += train[i] != 0;
    EXPECT_EQ(loud, 4u * 48);
    EXPECT_NE(train[static_cast<size_t>(kRate / 2) * kChannels], 0);
    EXPECT_EQ(train[static_cast<size_t>(kRate / 2 + 48) * kChannels], 0);
}

TEST(ClickPairs, FindsEachLatencyThroughGapsAndStrays) {
    const size_t period = kRate * kPeriodMs / 1000;
    const size_t lead = 1234;  // the recording starts between clicks
    std::vector<int16_t> rec(static_cast<size_t>(kRate) * 30 * kChannels, 0);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 30);  // about -60 dBFS
    for (auto& s : rec) s = static_cast<int16_t>(noise(random));

    std::vector<double> expected;
    std::vector<size_t> expected_at;
    size_t direct = 0, unpaired = 0;
    for (size_t k = 0; lead + k * period + period < rec.size() / kChannels; ++k) {
        // The train's phase jumps by 5 ms once (a player that ran late), and drifts a little.
        const size_t at = lead + k * period + k / 10 + (k >= 25 ? 240 : 0);
        if (k == 17) continue;  // a direct click lost: its echo alone must not pair
        add_click(rec, at, 0.15);
        ++direct;
        if (k < 4) {
            ++unpaired;  // the path under test is not playing yet
            continue;
        }
        if (k == 30) {
            ++unpaired;  // a dropout of the path under test
            continue;
        }
        const double latency_ms = 20.0 + static_cast<double>(k % 9) * 7.5;  // 20 to 80 ms
        const size_t echo = at + static_cast<size_t>(latency_ms * kRate / 1000);
        add_click(rec, echo, 1.0);
        expected.push_back(latency_ms);
        expected_at.push_back(at);
        if (k == 40) add_click(rec, echo + kRate / 10, 1.0);  // a stray third click before the next direct one
    }
    add_click(rec, lead + 17 * period + 30 * kRate / 1000, 1.0);  // the echo of the lost direct click
    add_click(rec, lead / 2, 1.0);                                // an echo of a click from before the recording

    const ClickPairs pairs = find_click_pairs(rec, kChannels, kRate);
    EXPECT_EQ(pairs.direct, direct);
    EXPECT_EQ(pairs.unpaired_at.size(), unpaired);
    ASSERT_EQ(pairs.latency_ms.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(pairs.latency_ms[i], expected[i], 0.05) << i;
    EXPECT_EQ(pairs.at_frame, expected_at);
}

TEST(LatencyFigures, MedianPercentileAndMaximum) {
    std::vector<double> ms;
    for (int i = 100; i >= 1; --i) ms.push_back(i);
    const LatencyFigures f = latency_figures(ms);
    EXPECT_EQ(f.min_ms, 1);
    EXPECT_EQ(f.median_ms, 50);
    EXPECT_EQ(f.p95_ms, 95);
    EXPECT_EQ(f.max_ms, 100);
    EXPECT_EQ(latency_figures({}).max_ms, 0);
    EXPECT_EQ(latency_figures({42}).p95_ms, 42);
}

}  // namespace
}  // namespace tw::test
