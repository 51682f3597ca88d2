#include "common/platform/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>

namespace tw::platform {

bool request_realtime_scheduling() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // pid 0 is the calling thread on Linux; children started from it fall back
    // to normal scheduling instead of inheriting real time.
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

void name_this_thread(const char* name) {
    char cut[16] = {};
    for (int i = 0; i < 15 && name[i]; ++i) cut[i] = name[i];
    pthread_setname_np(pthread_self(), cut);
}

}  // namespace tw::platform
