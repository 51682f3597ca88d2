#include "common/console/full_screen.hpp"

#include <cstdio>

namespace tw {
namespace {

constexpr size_t kStdoutBufferSize = 16384;

// Static: standard output keeps it after the view is left and may still
// flush into it while the process exits.
char g_stdout_buffer[kStdoutBufferSize];

}  // namespace

FullScreen::FullScreen() {
    std::fputs("\x1b[?25l\x1b[?1049h", stdout);
    std::fflush(stdout);
    set_raw_console_input(input_);
    std::setvbuf(stdout, g_stdout_buffer, _IOFBF, sizeof g_stdout_buffer);
}

FullScreen::~FullScreen() {
    restore_console_input(input_);
    std::fputs("\x1b[?1049l\x1b[?25h\n", stdout);
    std::fflush(stdout);
}

}  // namespace tw
