#include "tests/support/netns.hpp"

#include <net/if.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>

namespace tw::test {

bool in_private_netns() {
    struct if_nameindex* list = if_nameindex();
    if (!list) return false;
    bool only_lo = true;
    for (struct if_nameindex* it = list; it->if_index != 0; ++it) {
        if (std::strcmp(it->if_name, "lo") != 0) only_lo = false;
    }
    if_freenameindex(list);
    return only_lo;
}

bool enter_fresh_netns() {
    if (!in_private_netns()) return false;
    if (unshare(CLONE_NEWNET) != 0) return false;
    return std::system(
               "ip link set lo up && ip link set lo multicast on && "
               "ip addr add 10.77.0.1/32 dev lo && ip route add 224.0.0.0/4 dev lo src 10.77.0.1") == 0;
}

}  // namespace tw::test
