#include "common/audio/pulse/pulse_connection.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <chrono>
#include <cstdio>

namespace tw::pulse {
namespace {

std::atomic<bool> g_unreachable_said{false};

// A missing server is normal on a machine without sound: say it once, not at
// every device list or device switch.
void say_unreachable(const char* why) {
    // The exchange lets just one thread print, even when several fail at once.
    if (g_unreachable_said.exchange(true)) return;
    std::fprintf(stderr, "No sound server reachable (pa_context_connect: %s)\n", why);
}

}  // namespace

PulseConnection::~PulseConnection() {
    // The context uses the loop's API, so it goes first and the loop last.
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (mainloop_) pa_mainloop_free(mainloop_);
}

bool PulseConnection::connect() {
    // An existing context is not connected again, even if it failed: the call only reports its
    // state.
    if (context_) return connected();
    mainloop_ = pa_mainloop_new();
    if (mainloop_) context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "Tidewhistler");
    if (!context_) {
        std::fprintf(stderr, "pa_context_new failed\n");
        return false;
    }
    // No autospawn: a server that is not running is reported, not started behind the user's back.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        say_unreachable(pa_strerror(pa_context_errno(context_)));
        return false;
    }
    bool settled = run_until([this] {
        pa_context_state_t s = pa_context_get_state(context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (connected()) return true;
    say_unreachable(settled ? pa_strerror(pa_context_errno(context_)) : "timed out");
    return false;
}

bool PulseConnection::connected() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool PulseConnection::run_until(const std::function<bool()>& done, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // done is tested before the clock, so a result that arrives with the last dispatch still
    // counts. The remaining time is worked out anew each round, because unrelated events also wake
    // the loop; the default 5000 ms becomes 5,000,000 microseconds, which fits an int.
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (pa_mainloop_prepare(mainloop_, static_cast<int>(left.count())) < 0) return false;
        if (pa_mainloop_poll(mainloop_) < 0) return false;
        if (pa_mainloop_dispatch(mainloop_) < 0) return false;
    }
    return true;
}

bool PulseConnection::finish(pa_operation* op) {
    if (!op) return false;
    bool done = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Cancelling keeps a late reply from calling back into data the caller has since given up,
    // such as the Listing on the stack of list_endpoints.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
}

void PulseConnection::run_while(const std::atomic<bool>& running) {
    while (running.load()) {
        // The sleep is 200 * 1000 = 200,000 microseconds, which bounds how long a cleared flag
        // goes unnoticed when the loop is idle and nobody calls wake.
        if (pa_mainloop_prepare(mainloop_, kAudioWakeMs * 1000) < 0) return;
        if (pa_mainloop_poll(mainloop_) < 0) return;
        if (pa_mainloop_dispatch(mainloop_) < 0) return;
    }
}

void PulseConnection::wake() {
    if (mainloop_) pa_mainloop_wakeup(mainloop_);
}

void PulseConnection::flush() {
    if (!mainloop_) return;
    // Bounded: a live stream can keep the loop busy forever.
    for (int i = 0; i < 8 && pa_mainloop_iterate(mainloop_, 0, nullptr) > 0; ++i) {
    }
}

std::string PulseConnection::last_error() const {
    return pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL);
}

}  // namespace tw::pulse
