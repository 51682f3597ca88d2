#pragma once
// Tests that send multicast or bind beyond loopback call this first: they run
// only inside the private network namespace that scripts/in_netns.sh makes.
#include <gtest/gtest.h>

namespace tw::test {

// True when this process sees no network interface but loopback.
bool in_private_netns();

}  // namespace tw::test

#define TW_REQUIRE_PRIVATE_NETNS()                                                        \
    do {                                                                                  \
        if (!::tw::test::in_private_netns())                                              \
            GTEST_SKIP() << "needs a private network namespace (run via scripts/in_netns.sh)"; \
    } while (0)
