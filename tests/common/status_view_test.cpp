#include "common/status_view.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/platform/terminal.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/stdin_pipe.hpp"

namespace tw {
namespace {

TEST(StatusView, NewRecordIsEmpty) {
    StatusView v;
    EXPECT_EQ(v.skip_cursor_up, 1);
    EXPECT_EQ(v.title[0], '\0');
    EXPECT_EQ(v.device[0], '\0');
    EXPECT_EQ(v.peak[0].load(), 0.0f);
    EXPECT_EQ(v.peak[1].load(), 0.0f);
    EXPECT_EQ(v.hold[0], 0.0f);
    EXPECT_EQ(v.hold[1], 0.0f);
    EXPECT_EQ(v.packets.load(), 0u);
    EXPECT_EQ(v.lost.load(), 0u);
    EXPECT_EQ(v.played_bytes.load(), 0u);
    EXPECT_EQ(v.lines, 0);
    EXPECT_EQ(v.sample_rate.load(), 0u);
    EXPECT_EQ(v.channels.load(), 0);
}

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

// Standard input stands in for the console; saving happens once per process,
// so every step of the rule sits in this one test.
TEST(SavedInputMode, StoredOnceAndRestored) {
    EXPECT_FALSE(term::input_mode_saved());
    EXPECT_FALSE(term::restore_input_mode());  // nothing saved yet

    {  // a standard input that is no terminal saves nothing
        test::StdinPipe pipe;
        ASSERT_TRUE(pipe.ok());
        EXPECT_FALSE(term::save_input_mode());
        EXPECT_FALSE(term::input_mode_saved());
    }

    test::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    const unsigned long first = pty.local_flags();
    ASSERT_TRUE(first & ECHO);
    ASSERT_TRUE(term::save_input_mode());
    EXPECT_TRUE(term::input_mode_saved());

    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &t), 0);
    EXPECT_TRUE(term::save_input_mode());  // a second save keeps the first mode

    ASSERT_TRUE(term::restore_input_mode());
    EXPECT_EQ(pty.local_flags(), first);
}

}  // namespace
}  // namespace tw
