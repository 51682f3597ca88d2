#pragma once

namespace tw {

// For atexit: shows the cursor again (written past the stdio buffer, which may
// be gone by then) and puts back the process-wide saved input mode.
void restore_console_at_exit();

// Saves standard input's mode and has restore_console_at_exit run at exit;
// once per process, later calls do nothing.
void arrange_console_restore_at_exit();

}  // namespace tw
