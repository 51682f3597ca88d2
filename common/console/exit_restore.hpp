#pragma once

namespace tw {

// For atexit: shows the cursor again (written past the stdio buffer, which may
// be gone by then) and puts back the process-wide saved input mode.
void restore_console_at_exit();

}  // namespace tw
