#include "common/console/full_screen.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include <cstdio>
#include <stdexcept>

#include "tests/support/child_process.hpp"
#include "tests/support/pty.hpp"

namespace tw {
namespace {

constexpr unsigned long kRawCleared = ICANON | ECHO | ISIG;

// Standard output's buffering is process-wide: each way out runs in a child
// of its own. The terminal turns the view's last "\n" into "\r\n".
TEST(FullScreen, EntersTheViewAndPutsTheTerminalBackOnEveryWayOut) {
    struct Way {
        const char* name;
        bool throws;
    };
    for (const Way& way : {Way{"end of the view", false}, Way{"an exception out of the view", true}}) {
        SCOPED_TRACE(way.name);
        test::run_in_child([&] {
            test::PseudoTerminal pty(/*also_stdout=*/true);
            ASSERT_TRUE(pty.ok());
            const unsigned long cooked = pty.local_flags();
            try {
                const FullScreen screen;
                EXPECT_EQ(pty.read_output(), "\x1b[?25l\x1b[?1049h");
                EXPECT_EQ(pty.local_flags(), cooked & ~kRawCleared);
                // A redraw reaches the terminal whole, at its flush.
                std::fputs("frame\n", stdout);
                EXPECT_EQ(pty.read_output(50), "");
                std::fflush(stdout);
                EXPECT_EQ(pty.read_output(), "frame\r\n");
                if (way.throws) throw std::runtime_error("stop");
            } catch (const std::runtime_error&) {
            }
            EXPECT_EQ(pty.read_output(), "\x1b[?1049l\x1b[?25h\r\n");
            EXPECT_EQ(pty.local_flags(), cooked);
        });
    }
}

}  // namespace
}  // namespace tw
