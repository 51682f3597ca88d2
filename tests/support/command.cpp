/*
 * Runs a shell command through a pipe, draining its output before pclose collects the exit status.
 */
#include "tests/support/command.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace tw::test {

std::string run_command(const std::string& command, int* exit_code) {
    std::string out;
    // Set before popen, so the early return also leaves -1 behind.
    if (exit_code) *exit_code = -1;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (exit_code && status != -1 && WIFEXITED(status)) *exit_code = WEXITSTATUS(status);
    return out;
}

}  // namespace tw::test
