/*
 * Turns the computer's name into a label, with a fixed text for an empty one.
 */
#include "common/identity/host_label.hpp"

#include "common/platform/host.hpp"

namespace tw {

std::string host_label_for(const std::string& computer_name) {
    static const std::string suffix = ".local";
    std::string name = computer_name;
    // "studio.local" becomes "studio"; a name that is nothing but ".local" stays whole.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name.empty() ? "unknown-host" : name;
}

std::string host_label() { return host_label_for(host::computer_name()); }

}  // namespace tw
