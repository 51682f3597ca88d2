#include "common/platform/terminal.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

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

// InputMode hides a termios as raw bytes, so its buffer must be large and aligned enough for one
// on this platform.
static_assert(sizeof(termios) <= sizeof(InputMode::bytes));
static_assert(alignof(termios) <= alignof(InputMode));

termios to_termios(const InputMode& m) {
    termios t{};
    std::memcpy(&t, m.bytes, sizeof t);
    return t;
}

bool apply_flags(int fd, termios t, bool line_input, bool echo, bool signal_keys, bool flow_keys = true) {
    auto set = [&](tcflag_t flag, bool on) { t.c_lflag = on ? (t.c_lflag | flag) : (t.c_lflag & ~flag); };
    set(ICANON, line_input);
    set(ECHO, echo);
    set(ISIG, signal_keys);
    if (!flow_keys) t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    if (!line_input) {
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

bool read_input_mode(int fd, InputMode& out) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    out = InputMode{};
    std::memcpy(out.bytes, &t, sizeof t);
    return true;
}

bool write_input_mode(int fd, const InputMode& mode) {
    termios t = to_termios(mode);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool set_input_flags_from(int fd, const InputMode& base, bool line_input, bool echo, bool signal_keys, bool flow_keys) {
    return apply_flags(fd, to_termios(base), line_input, echo, signal_keys, flow_keys);
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool save_input_mode() {
    SavedMode& s = saved();
    // A second save must not replace the first copy, since the mode may already have been changed
    // by then.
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
    return apply_flags(STDIN_FILENO, saved().mode, line_input, echo, signal_keys);
}

int read_input_byte(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) return errno == EINTR ? kNoInput : kEndOfInput;
    if (r == 0) return kNoInput;
    // POLLIN is tested before any hang-up flag, so bytes typed before a hang-up are still
    // delivered.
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

void write_output_unbuffered(const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        // A write may take only part of the bytes, so the loop goes on from where it stopped.
        bytes += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace tw::term
