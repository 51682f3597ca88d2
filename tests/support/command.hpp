#pragma once
// Running real tools (compilers, FFmpeg's programs) from a test.
#include <string>

namespace tw::test {

struct CommandResult {
    int exit_code = -1;  // -1 when the command could not be run or was killed
    std::string output;  // its standard output
};
// Runs `command` through /bin/sh; its stderr goes to the test's stderr.
CommandResult run_command(const std::string& command);

}  // namespace tw::test
