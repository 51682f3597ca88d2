#include "common/platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/wait.hpp"

namespace tw::platform {
namespace {

std::atomic<int> g_calls{0};
std::atomic<int> g_last_signal{0};
std::atomic<pid_t> g_handler_tid{0};

void record_stop(int signal_number) {
    g_handler_tid.store(gettid());
    g_last_signal.store(signal_number);
    g_calls.fetch_add(1);
}

std::string thread_name(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

bool stop_signals_blocked_here() {
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
}

class StopSignals : public ::testing::Test {
protected:
    // Once per process and before the tests start threads, as the programs do.
    static void SetUpTestSuite() {
        static const bool watching = (watch_stop_signals(record_stop), true);
        (void)watching;
    }
};

TEST_F(StopSignals, EachSignalReachesTheHandlerOnTheWaitingThread) {
    ASSERT_TRUE(stop_signals_blocked_here());
    // A thread started afterwards, busy while the signals come: it must not
    // take them either.
    std::atomic<bool> done{false};
    std::atomic<pid_t> worker_tid{0};
    std::thread worker([&] {
        worker_tid.store(gettid());
        while (!done.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(test::wait_until([&] { return worker_tid.load() != 0; }));

    // In turn, so the waiting thread is seen to go on after the first one.
    for (const int signal_number : {SIGTERM, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        const int before = g_calls.load();
        // To the process, as a kill from outside or Ctrl+C sends it; raise()
        // would aim at this thread only, where the signal stays blocked.
        ASSERT_EQ(kill(getpid(), signal_number), 0);
        ASSERT_TRUE(test::wait_until([&] { return g_calls.load() == before + 1; }));
        EXPECT_EQ(g_last_signal.load(), signal_number);
        const pid_t tid = g_handler_tid.load();
        EXPECT_NE(tid, gettid());
        EXPECT_NE(tid, worker_tid.load());
        EXPECT_EQ(thread_name(tid), "tw-signals");
    }
    done.store(true);
    worker.join();
}

TEST_F(StopSignals, ThreadsStartedAfterwardsHaveThemBlocked) {
    bool blocked = false;
    std::thread later([&] { blocked = stop_signals_blocked_here(); });
    later.join();
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(stop_signals_blocked_here());
}

}  // namespace
}  // namespace tw::platform
