#pragma once
// Tests that send multicast or bind beyond loopback call this first: they run
// only inside the private network namespace that scripts/in_netns.sh makes.
#include <gtest/gtest.h>

namespace tw::test {

// True when this process sees no network interface but loopback.
bool in_private_netns();

// Moves the calling thread, and every thread and process it starts afterwards,
// into a fresh network namespace set up like the suite's (lo up with multicast,
// 10.77.0.1/32, 224.0.0.0/4 over lo). Tests on fixed ports (mDNS 5353, a
// program's defaults) call it first so that tests running in parallel neither
// hear nor block each other. Call it before starting any thread.
bool enter_fresh_netns();

}  // namespace tw::test

#define TW_REQUIRE_PRIVATE_NETNS()                                                             \
    do {                                                                                       \
        if (!::tw::test::in_private_netns())                                                   \
            GTEST_SKIP() << "needs a private network namespace (run via scripts/in_netns.sh)"; \
    } while (0)

namespace tw::test {

// A test that runs in a fresh network namespace of its own; skipped outside
// the suite's private namespace.
class FreshNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TW_REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(enter_fresh_netns());
    }
};

}  // namespace tw::test
