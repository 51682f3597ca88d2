#include "common/status_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tw {
namespace {

TEST(StatusView, PeakOnlyGrowsUntilTaken) {
    std::atomic<float> slot{0.4f};
    raise_peak(slot, 0.3f);
    EXPECT_FLOAT_EQ(slot.load(), 0.4f);
    raise_peak(slot, 0.6f);
    EXPECT_FLOAT_EQ(slot.load(), 0.6f);
    EXPECT_FLOAT_EQ(take_peak(slot), 0.6f);
    EXPECT_EQ(slot.load(), 0.0f);
    raise_peak(slot, 0.3f);
    EXPECT_FLOAT_EQ(slot.load(), 0.3f);
}

// Writers on several threads while the drawing thread keeps taking: the
// largest value ever raised must show up in a take or in what is left.
TEST(StatusView, ConcurrentRaisesNeverLoseTheLargest) {
    std::atomic<float> slot{0.0f};
    std::atomic<bool> writing{true};
    float best_taken = 0.0f;
    std::thread drawer([&] {
        while (writing.load()) best_taken = std::max(best_taken, take_peak(slot));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&slot, t] {
            for (int i = 0; i < 20000; ++i) raise_peak(slot, static_cast<float>((i * 7 + t) % 1000) / 1000.0f);
            if (t == 2) raise_peak(slot, 0.9995f);  // the one largest value
        });
    }
    for (auto& w : writers) w.join();
    writing = false;
    drawer.join();
    EXPECT_FLOAT_EQ(std::max(best_taken, slot.load()), 0.9995f);
}

}  // namespace
}  // namespace tw
