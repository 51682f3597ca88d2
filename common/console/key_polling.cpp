#include "common/console/key_polling.hpp"

#include "common/platform/terminal.hpp"

namespace tw {

void echo_off() { term::set_input_flags(/*line_input=*/false, /*echo=*/false, /*signal_keys=*/true); }

void echo_restore() { term::restore_input_mode(); }

int poll_key() {
    if (!term::stdin_is_terminal()) return 0;
    const int c = term::read_input_byte(0);
    return c >= 0 ? (c & 0xFF) : 0;
}

}  // namespace tw
