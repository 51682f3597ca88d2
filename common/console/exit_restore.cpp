#include "common/console/exit_restore.hpp"

#include <cstdlib>

#include "common/platform/terminal.hpp"

namespace tw {

void restore_console_at_exit() {
    static const char kShowCursor[] = "\x1b[?25h";
    term::write_output_unbuffered(kShowCursor, sizeof kShowCursor - 1);
    if (term::input_mode_saved()) term::restore_input_mode();
}

void arrange_console_restore_at_exit() {
    static bool done = false;
    if (done) return;
    done = true;
    term::save_input_mode();
    std::atexit(restore_console_at_exit);
}

}  // namespace tw
