#include "common/console/key_polling.hpp"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include "common/platform/terminal.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/stdin_pipe.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

int next_key() {
    int key = 0;
    test::wait_until([&] { return (key = poll_key()) != 0; }, 2000);
    return key;
}

// The saved terminal mode is process-wide: each case runs in a child of its own.
TEST(KeyPolling, EchoOffSavesOnceAndRestoreReturnsTheFirstMode) {
    test::run_in_child([] {
        test::PseudoTerminal tty;
        ASSERT_TRUE(tty.ok());
        const unsigned long original = tty.local_flags();
        ASSERT_TRUE(original & ICANON);
        ASSERT_TRUE(original & ECHO);
        ASSERT_TRUE(original & ISIG);

        echo_restore();  // nothing saved yet: nothing happens
        EXPECT_FALSE(term::input_mode_saved());
        EXPECT_EQ(tty.local_flags(), original);

        echo_off();
        const unsigned long reduced = original & ~static_cast<unsigned long>(ICANON | ECHO);
        EXPECT_EQ(tty.local_flags(), reduced);  // Ctrl+C still raises SIGINT

        // Someone changes the mode in between; the second call starts again from
        // the first saved mode, not from this one.
        termios t{};
        ASSERT_EQ(tcgetattr(tty.slave(), &t), 0);
        t.c_lflag = (t.c_lflag | ECHO) & ~static_cast<tcflag_t>(IEXTEN);
        ASSERT_EQ(tcsetattr(tty.slave(), TCSANOW, &t), 0);
        echo_off();
        EXPECT_EQ(tty.local_flags(), reduced);

        echo_restore();
        EXPECT_EQ(tty.local_flags(), original);
    });
}

TEST(KeyPolling, ReturnsEachPendingByteAtOnceAndZeroWhenNone) {
    test::run_in_child([] {
        test::PseudoTerminal tty;
        ASSERT_TRUE(tty.ok());
        echo_off();
        EXPECT_EQ(poll_key(), 0);
        tty.type("qQ\xE9");
        EXPECT_EQ(next_key(), 'q');
        EXPECT_EQ(next_key(), 'Q');
        EXPECT_EQ(next_key(), 0xE9);  // a character code up to 255, never negative
        EXPECT_EQ(poll_key(), 0);
        EXPECT_TRUE(is_quit_key('q') && is_quit_key('Q') && !is_quit_key('w') && !is_quit_key(0));
        EXPECT_EQ(tty.read_output(50), "");  // nothing echoed
        echo_restore();
    });
}

TEST(KeyPolling, NoKeyFromAnythingButALiveTerminal) {
    test::run_in_child([] {
        {
            test::StdinPipe input;  // a pipe full of input is not a console
            ASSERT_TRUE(input.ok());
            input.write("qqq");
            echo_off();
            EXPECT_FALSE(term::input_mode_saved());
            EXPECT_EQ(poll_key(), 0);
            echo_restore();
        }

        test::PseudoTerminal tty;  // a terminal whose other side has gone: end of input
        ASSERT_TRUE(tty.ok());
        echo_off();
        tty.hang_up();
        for (int i = 0; i < 100; ++i) ASSERT_EQ(poll_key(), 0);  // returns at once every time
        echo_restore();
    });
}

}  // namespace
}  // namespace tw
