#include "tests/support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace tw::test {

PseudoTerminal::PseudoTerminal(bool also_stdout) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
        master_ = slave_ = -1;
        return;
    }
    saved_stdin_ = dup(STDIN_FILENO);
    dup2(slave_, STDIN_FILENO);
    if (also_stdout) {
        // Text buffered so far belongs to the old output; without the flush it would turn up in
        // the terminal.
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        dup2(slave_, STDOUT_FILENO);
    }
}

PseudoTerminal::~PseudoTerminal() {
    if (saved_stdout_ >= 0) {
        // Must come before the dup2, while descriptor 1 is still the terminal.
        std::fflush(stdout);
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
    }
    if (saved_stdin_ >= 0) {
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

void PseudoTerminal::type(const std::string& bytes) {
    if (master_ >= 0) {
        ssize_t n = write(master_, bytes.data(), bytes.size());
        (void)n;
    }
}

std::string PseudoTerminal::read_output(int timeout_ms) {
    std::string out;
    if (master_ < 0) return out;
    int wait = timeout_ms;
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN)) break;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Only the first wait takes the full timeout_ms; afterwards a gap of 20 ms ends the read.
        wait = 20;  // drain what follows closely
    }
    return out;
}

unsigned long PseudoTerminal::local_flags() const {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    return t.c_lflag;
}

unsigned long PseudoTerminal::output_flags() const {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    return t.c_oflag;
}

unsigned long PseudoTerminal::input_flags() const {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    return t.c_iflag;
}

bool PseudoTerminal::input_ready(int timeout_ms) const {
    if (slave_ < 0) return false;
    // In canonical mode the slave becomes readable only after a whole line, in non-canonical mode
    // possibly after one byte.
    pollfd p{slave_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
}

void PseudoTerminal::hang_up() {
    if (master_ >= 0) {
        close(master_);
        // Keeps the destructor from closing the same number twice.
        master_ = -1;
    }
}

}  // namespace tw::test
