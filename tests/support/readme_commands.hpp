#pragma once
// The commands a README section shows, for tests that run them as written.
#include <string>
#include <vector>

namespace tw::test {

// The indented command lines of the section under `heading` (the whole line,
// "## Scripting the hub"), up to the next heading of its level or above, as
// the shell reads them: a line ending in "\", or inside a quoted string, goes
// on in the next one. Empty when there is no such heading.
std::vector<std::string> commands_of_section(const std::string& markdown, const std::string& heading);

}  // namespace tw::test
