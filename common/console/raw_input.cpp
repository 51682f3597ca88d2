#include "common/console/raw_input.hpp"

namespace tw {

void set_raw_console_input(ConsoleInputGuard& guard) {
    guard.handle = term::kStandardInput;
    term::InputMode mode;
    if (!term::read_input_mode(guard.handle, mode)) return;
    guard.saved_mode = mode;
    guard.active = true;
    // Output processing stays as it was: the views rely on "\n" starting a new line.
    term::set_input_flags_from(guard.handle, mode, /*line_input=*/false, /*echo=*/false, /*signal_keys=*/false,
                               /*flow_keys=*/false);
    term::flush_input();
}

void restore_console_input(const ConsoleInputGuard& guard) {
    if (guard.active) term::write_input_mode(guard.handle, guard.saved_mode);
}

}  // namespace tw
