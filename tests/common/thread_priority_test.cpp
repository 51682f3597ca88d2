/*
 * Checks that requesting real-time scheduling and setting a thread name affect the calling thread,
 * each tried on a separate thread whose results are read after join.
 */
#include "common/platform/thread_priority.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <thread>

namespace tw::platform {
namespace {

TEST(ThreadPriority, RealTimeReachesOnlyTheCallingThread) {
    const int main_policy = sched_getscheduler(0);
    bool granted = false;
    int policy_after = -1;
    std::thread audio([&] {
        granted = request_realtime_scheduling();
        // The kernel may report the reset-on-fork flag together with the policy, so it is masked
        // out before comparing.
        policy_after = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    });
    audio.join();
    // Either the system allowed it and the thread runs FIFO, or it stayed as it was.
    EXPECT_EQ(policy_after, granted ? SCHED_FIFO : main_policy);
    EXPECT_EQ(sched_getscheduler(0), main_policy);
}

TEST(ThreadPriority, NamesTheCallingThreadCutToFifteen) {
    std::string name;
    std::thread t([&] {
        name_this_thread("tw-a-rather-long-thread-name");
        char buf[32] = {};
        // The buffer is larger than the 16 bytes Linux allows including the terminator, so the cut
        // comes from the naming.
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        name = buf;
    });
    t.join();
    EXPECT_EQ(name, "tw-a-rather-lon");
}

}  // namespace
}  // namespace tw::platform
