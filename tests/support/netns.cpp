#include "tests/support/netns.hpp"

#include <net/if.h>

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

}  // namespace tw::test
