#include "common/console/key_input.hpp"

#include <gtest/gtest.h>

#include "common/console/raw_input.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/stdin_pipe.hpp"

namespace tw {
namespace {

const Key kDown{KeyKind::down, 0};

TEST(ConsoleKeys, FromATerminal) {
    test::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    ConsoleInputGuard guard;
    set_raw_console_input(guard);
    ASSERT_TRUE(guard.active);

    EXPECT_EQ(read_console_key(0).status, KeyRead::no_key) << "nothing typed: no wait, no key";

    // Queued keys come out one per call, each sequence whole.
    pty.type("\x1b[B\x1b[3~7");
    KeyEvent ev = read_console_key(1000);
    EXPECT_EQ(ev.status, KeyRead::pressed);
    EXPECT_EQ(ev.key, kDown);
    EXPECT_EQ(read_console_key(1000).key, (Key{KeyKind::character, 0}));
    EXPECT_EQ(read_console_key(1000).key, (Key{KeyKind::character, '7'}));

    // A lone Esc is known once the pause after it has passed.
    pty.type("\x1b");
    ev = read_console_key(1000);
    EXPECT_EQ(ev.status, KeyRead::pressed);
    EXPECT_EQ(ev.key, (Key{KeyKind::character, kKeyEsc}));

    restore_console_input(guard);
    pty.hang_up();
    EXPECT_EQ(read_console_key(1000).status, KeyRead::end_of_input);
}

TEST(ConsoleKeys, FromAPipeUntilItsEnd) {
    test::StdinPipe in;
    ASSERT_TRUE(in.ok());
    in.write("\x1bOB\r\x1b");
    in.close_write();
    EXPECT_EQ(read_console_key(1000).key, kDown);
    EXPECT_EQ(read_console_key(1000).key, (Key{KeyKind::character, 13}));
    // The end arriving inside a sequence still ends that key first.
    KeyEvent ev = read_console_key(1000);
    EXPECT_EQ(ev.status, KeyRead::pressed);
    EXPECT_EQ(ev.key, (Key{KeyKind::character, kKeyEsc}));
    EXPECT_EQ(read_console_key(1000).status, KeyRead::end_of_input);
    EXPECT_EQ(read_console_key(-1).status, KeyRead::end_of_input) << "the end is reported again, never waited on";
}

}  // namespace
}  // namespace tw
