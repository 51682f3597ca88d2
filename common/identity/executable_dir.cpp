/*
 * Finds the program's folder, taking the override first and otherwise the path the host reports;
 * the mutex guards the override between threads.
 */
#include "common/identity/executable_dir.hpp"

#include <mutex>

#include "common/platform/host.hpp"

namespace tw {
namespace {

std::mutex g_override_mutex;
std::string g_override;

}  // namespace

std::string executable_dir_of(const std::string& executable_path) {
    size_t sep = executable_path.rfind('/');
    if (sep == std::string::npos) return "./";
    // "/opt/tw/hub" gives "/opt/tw/", and "/hub" gives "/".
    return executable_path.substr(0, sep + 1);
}

std::string executable_dir() {
    {
        std::lock_guard<std::mutex> lock(g_override_mutex);
        if (!g_override.empty()) return g_override;
    }
    return executable_dir_of(host::executable_path());
}

void set_executable_dir_override(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    g_override = dir;
}

}  // namespace tw
