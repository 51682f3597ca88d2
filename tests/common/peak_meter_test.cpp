#include "common/audio/peak_meter.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/status_view.hpp"

namespace tw {
namespace {

// Both meters of the view, the console's and the STATUS report's, take the same peaks.
TEST(MeterView, AlternatesOverTwoMetersBySampleIndex) {
    struct Row {
        const char* name;
        std::vector<int16_t> samples;
        int channels;
        float peak0, peak1;
    };
    const Row rows[] = {
        {"stereo", {100, -32768, -50, 16384}, 2, 100 / 32768.0f, 1.0f},
        {"mono feeds one meter", {100, -32768, 7}, 1, 1.0f, 0.0f},
        {"odd sample count: the last one feeds meter 0", {1, 2, -300}, 2, 300 / 32768.0f, 2 / 32768.0f},
        {"six channels: even to 0, odd to 1",
         {1, 20, 3, 40, 5, 60, 600, 2, 300, 4, 100, 6},
         6,
         600 / 32768.0f,
         60 / 32768.0f},
        {"three channels: a channel's meter changes per frame", {10, 0, 0, 77, 0, 0}, 3, 10 / 32768.0f, 77 / 32768.0f},
        {"channels 0 meters as one channel", {-200, 300}, 0, 300 / 32768.0f, 0.0f},
        {"negative channel count as one channel", {-200, 300}, -4, 300 / 32768.0f, 0.0f},
        {"no samples", {}, 2, 0.0f, 0.0f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StatusView view;
        meter_view(view, r.samples.data(), static_cast<int>(r.samples.size()), r.channels);
        for (const std::atomic<float>* peak : {view.peak, view.report_peak}) {
            EXPECT_FLOAT_EQ(peak[0].load(), r.peak0);
            EXPECT_FLOAT_EQ(peak[1].load(), r.peak1);
        }
    }
    StatusView held;
    for (std::atomic<float>* peak : {held.peak, held.report_peak}) {
        peak[0].store(0.9f);
        peak[1].store(0.05f);
    }
    const int16_t quiet[2] = {3000, 3000};
    meter_view(held, quiet, 2, 2);
    for (const std::atomic<float>* peak : {held.peak, held.report_peak}) {
        EXPECT_FLOAT_EQ(peak[0].load(), 0.9f);  // a running maximum never falls
        EXPECT_FLOAT_EQ(peak[1].load(), 3000 / 32768.0f);
    }
}

}  // namespace
}  // namespace tw
