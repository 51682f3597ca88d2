#include "common/platform/terminal.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include "tests/support/pty.hpp"
#include "tests/support/stdin_pipe.hpp"

namespace tw {
namespace {

// The pseudo-terminal is standard input; saving happens once per process,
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
