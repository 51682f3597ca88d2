#pragma once
// One client connection to the sound server, on a main loop that exactly one
// thread drives at a time: the caller while it opens things, then the audio
// thread of the object that owns it.
#include <atomic>
#include <functional>
#include <string>

struct pa_mainloop;
struct pa_context;
struct pa_operation;

namespace tw::pulse {

// Bound on every wait for the server (connecting, a stream getting ready, a query).
inline constexpr int kServerTimeoutMs = 5000;
// Longest sleep of an audio thread between checks of its running flag.
inline constexpr int kAudioWakeMs = 200;

class PulseConnection {
public:
    PulseConnection() = default;
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects to the server that PULSE_SERVER, the client configuration or the
    // user's runtime folder names. On failure the reason is printed, once per
    // process when it is that no server can be reached.
    bool connect();
    bool connected() const;

    pa_context* context() const { return context_; }
    pa_mainloop* mainloop() const { return mainloop_; }

    // Runs the loop on the calling thread until `done` holds; false when the
    // time runs out or the loop fails first.
    bool run_until(const std::function<bool()>& done, int timeout_ms = kServerTimeoutMs);
    // Runs the loop until the operation completes (and releases it); false on a
    // null operation or a time-out.
    bool finish(pa_operation* op);
    // Runs the loop while `running` is set, sleeping at most kAudioWakeMs at a time.
    void run_while(const std::atomic<bool>& running);
    // Makes run_while look at its flag now; callable from any thread.
    void wake();
    // Dispatches whatever is ready without waiting (sends queued requests).
    void flush();

    // The library's text for the connection's last error.
    std::string last_error() const;

private:
    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace tw::pulse
