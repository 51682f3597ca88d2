#include "bench/support/proc_usage.hpp"

#include <unistd.h>

#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace tw::bench {

double stat_cpu_seconds(const std::string& stat_path) {
    const std::string text = tw::test::read_file(stat_path).value_or("");
    // The command name in parentheses may hold spaces: fields count from its end.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace tw::bench
