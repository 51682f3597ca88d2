#include "tests/support/command_lines.hpp"

#include <gtest/gtest.h>

#include "tests/support/program_process.hpp"

namespace tw::test {

void expect_command_lines(const std::string& program, const std::string& dir,
                          const std::vector<CommandLineCase>& cases) {
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ProgramRun run = run_program(program, c.args, dir);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace tw::test
