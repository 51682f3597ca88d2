/*
 * Puts a pipe's read end in place of standard input and brings the saved descriptor back on
 * destruction.
 */
#include "tests/support/stdin_pipe.hpp"

#include <unistd.h>

namespace tw::test {

StdinPipe::StdinPipe() {
    int fds[2];
    if (pipe(fds) != 0) return;
    saved_stdin_ = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    // Descriptor 0 now refers to the read end, so this second one is not needed.
    close(fds[0]);
    write_end_ = fds[1];
}

StdinPipe::~StdinPipe() {
    close_write();
    if (saved_stdin_ >= 0) {
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
    }
}

void StdinPipe::write(const std::string& bytes) {
    if (write_end_ >= 0) {
        ssize_t n = ::write(write_end_, bytes.data(), bytes.size());
        (void)n;
    }
}

void StdinPipe::close_write() {
    if (write_end_ >= 0) {
        // A reader meets end of file only when no write end remains open.
        close(write_end_);
        write_end_ = -1;
    }
}

}  // namespace tw::test
