#include "common/platform/terminal.hpp"

#include <cerrno>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace tw::term {
namespace {

struct SavedMode {
    termios mode{};
    bool saved = false;
};

SavedMode& saved() {
    static SavedMode s;
    return s;
}

}  // namespace

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool save_input_mode() {
    SavedMode& s = saved();
    if (s.saved) return true;
    if (tcgetattr(STDIN_FILENO, &s.mode) != 0) return false;
    s.saved = true;
    return true;
}

bool input_mode_saved() { return saved().saved; }

bool restore_input_mode() {
    SavedMode& s = saved();
    if (!s.saved) return false;
    return tcsetattr(STDIN_FILENO, TCSANOW, &s.mode) == 0;
}

bool set_input_flags(bool line_input, bool echo, bool signal_keys) {
    if (!save_input_mode()) return false;
    termios t = saved().mode;
    auto set = [&](tcflag_t flag, bool on) { t.c_lflag = on ? (t.c_lflag | flag) : (t.c_lflag & ~flag); };
    set(ICANON, line_input);
    set(ECHO, echo);
    set(ISIG, signal_keys);
    if (!line_input) {
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    return tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

int read_input_byte(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) return errno == EINTR ? kNoInput : kEndOfInput;
    if (r == 0) return kNoInput;
    if (!(p.revents & POLLIN)) return kEndOfInput;  // hang-up or error without data
    unsigned char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return kNoInput;
    return kEndOfInput;
}

void flush_input() {
    if (stdin_is_terminal()) tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace tw::term
