#pragma once
// Command-line tables for whole-program tests: each line run to the program's
// end, its exit code and output checked to the byte.
#include <string>
#include <vector>

namespace tw::test {

// A command line and all that the program must make of it: its exit code and
// its whole standard output and error.
struct CommandLineCase {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
};

// Runs `program` once per case (its output files in `dir`) and checks each outcome.
void expect_command_lines(const std::string& program, const std::string& dir,
                          const std::vector<CommandLineCase>& cases);

}  // namespace tw::test
