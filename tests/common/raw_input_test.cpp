#include "common/console/raw_input.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include "common/console/key_input.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/stdin_pipe.hpp"

namespace tw {
namespace {

constexpr unsigned long kRawCleared = ICANON | ECHO | ISIG;

TEST(RawConsoleInput, KeysArriveOneByOneAndTheModeComesBack) {
    test::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    const unsigned long cooked = pty.local_flags();
    const unsigned long output = pty.output_flags();
    ASSERT_EQ(cooked & kRawCleared, kRawCleared);

    // A line typed before the switch is discarded.
    pty.type("stale\n");
    ASSERT_TRUE(pty.input_ready());

    ConsoleInputGuard guard;
    set_raw_console_input(guard);
    ASSERT_TRUE(guard.active);
    EXPECT_EQ(guard.handle, term::kStandardInput);
    EXPECT_EQ(pty.local_flags(), cooked & ~kRawCleared) << "only line input, echo and signal keys go";
    EXPECT_EQ(pty.input_flags() & IXON, 0u) << "Ctrl+S must not freeze the view";
    EXPECT_EQ(pty.output_flags(), output) << "output processing is kept";
    EXPECT_EQ(read_console_key(0).status, KeyRead::no_key);

    // Ctrl+C is a key, not a signal (with signal keys on it would end this
    // test); Ctrl+S too, not a stop of the output.
    pty.type("\x03\x13q");
    EXPECT_EQ(read_console_key(1000).key, (Key{KeyKind::character, 3}));
    EXPECT_EQ(read_console_key(1000).key, (Key{KeyKind::character, 19}));
    EXPECT_EQ(read_console_key(1000).key, (Key{KeyKind::character, 'q'}));

    restore_console_input(guard);
    EXPECT_EQ(pty.local_flags(), cooked);
    EXPECT_NE(pty.input_flags() & IXON, 0u);
}

TEST(RawConsoleInput, InputThatIsNoTerminalLeavesTheGuardInactive) {
    test::StdinPipe in;
    ASSERT_TRUE(in.ok());
    in.write("x");
    ConsoleInputGuard guard;
    set_raw_console_input(guard);
    EXPECT_FALSE(guard.active);
    restore_console_input(guard);  // nothing to put back
    // Nothing was flushed or changed: the byte is still there.
    EXPECT_EQ(read_console_key(0).key, (Key{KeyKind::character, 'x'}));
}

}  // namespace
}  // namespace tw
