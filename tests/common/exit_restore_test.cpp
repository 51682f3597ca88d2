#include "common/console/exit_restore.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/console/raw_input.hpp"
#include "common/platform/terminal.hpp"
#include "tests/support/pty.hpp"

namespace tw {
namespace {

constexpr unsigned long kRawCleared = ICANON | ECHO | ISIG;

// One process-wide saved mode per program: the steps below run in one test so
// that their order is certain.
TEST(ExitRestore, ShowsTheCursorAndPutsBackTheSavedMode) {
    test::PseudoTerminal pty(/*also_stdout=*/true);
    ASSERT_TRUE(pty.ok());
    const unsigned long cooked = pty.local_flags();

    // Nothing saved yet: the cursor comes back, the input mode stays as it is.
    ASSERT_FALSE(term::input_mode_saved());
    ConsoleInputGuard guard;
    set_raw_console_input(guard);
    restore_console_at_exit();
    EXPECT_EQ(pty.read_output(), "\x1b[?25h");
    EXPECT_EQ(pty.local_flags(), cooked & ~kRawCleared);
    restore_console_input(guard);

    // With a saved mode; the show-cursor bytes pass by what stdout still buffers.
    ASSERT_TRUE(term::save_input_mode());
    ASSERT_TRUE(term::set_input_flags(false, false, false));
    std::fputs("unflushed", stdout);
    restore_console_at_exit();
    EXPECT_EQ(pty.read_output(), "\x1b[?25h");
    EXPECT_EQ(pty.local_flags(), cooked);
    // Again after the program restored everything itself: the cursor is shown once more.
    restore_console_at_exit();
    EXPECT_EQ(pty.read_output(), "\x1b[?25h");
    EXPECT_EQ(pty.local_flags(), cooked);
    std::fflush(stdout);
    EXPECT_EQ(pty.read_output(), "unflushed");
}

TEST(ExitRestore, RunsAsTheExitHandler) {
    test::PseudoTerminal pty(/*also_stdout=*/true);
    ASSERT_TRUE(pty.ok());
    const unsigned long cooked = pty.local_flags();
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atexit(restore_console_at_exit);
        term::save_input_mode();
        term::set_input_flags(false, false, false);
        std::fputs("\x1b[?25l", stdout);
        std::fflush(stdout);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(pty.read_output(), "\x1b[?25l\x1b[?25h");
    EXPECT_EQ(pty.local_flags(), cooked);
}

}  // namespace
}  // namespace tw
