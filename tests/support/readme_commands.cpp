#include "tests/support/readme_commands.hpp"

#include <algorithm>
#include <sstream>

namespace tw::test {
namespace {

// 1 for "# ...", 2 for "## ..."; 0 for a line that is no heading.
size_t heading_level(const std::string& line) {
    const size_t hashes = line.find_first_not_of('#');
    return hashes != std::string::npos && hashes > 0 && line[hashes] == ' ' ? hashes : 0;
}

}  // namespace

std::vector<std::string> commands_of_section(const std::string& markdown, const std::string& heading) {
    std::vector<std::string> out;
    const size_t level = heading_level(heading);
    const size_t from = markdown.find("\n" + heading + "\n");
    if (level == 0 || from == std::string::npos) return out;
    std::istringstream lines(markdown.substr(from + heading.size() + 2));
    std::string line, pending;
    while (std::getline(lines, line)) {
        const size_t next = heading_level(line);
        if (next > 0 && next <= level) break;
        if (line.rfind("    ", 0) != 0) continue;
        pending += line.substr(4);
        if (!pending.empty() && pending.back() == '\\') {
            pending.pop_back();
            continue;
        }
        if (std::count(pending.begin(), pending.end(), '\'') % 2 != 0) {
            pending += '\n';
            continue;
        }
        out.push_back(pending);
        pending.clear();
    }
    return out;
}

}  // namespace tw::test
