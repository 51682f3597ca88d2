#pragma once
// Running real tools (compilers, FFmpeg's programs, peers) from a test.
#include <string>

namespace tw::test {

// Runs `command` through /bin/sh and returns what it printed on stdout; its
// stderr goes to the test's. `exit_code` gets its exit status (-1 when it
// could not be run or was killed).
std::string run_command(const std::string& command, int* exit_code = nullptr);

}  // namespace tw::test
