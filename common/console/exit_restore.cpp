/*
 * Shows the cursor in any case; only putting back the input mode depends on a saved one.
 */
#include "common/console/exit_restore.hpp"

#include "common/platform/terminal.hpp"

namespace tw {

void restore_console_at_exit() {
    static const char kShowCursor[] = "\x1b[?25h";
    term::write_output_unbuffered(kShowCursor, sizeof kShowCursor - 1);
    if (term::input_mode_saved()) term::restore_input_mode();
}

}  // namespace tw
