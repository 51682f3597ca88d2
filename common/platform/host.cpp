#include "common/platform/host.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>
#include <climits>

namespace tw::host {

std::string computer_name() {
    // Room to spare: the call fails rather than cut a name that fills its buffer.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string executable_path() {
    char buf[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // A result that fills the buffer may have been cut: treat it as unknown.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::vector<InterfaceAddress> ipv4_interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING)) continue;
        InterfaceAddress a;
        a.interface_name = it->ifa_name ? it->ifa_name : "";
        a.ip_be = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace tw::host
