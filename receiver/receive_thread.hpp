#pragma once
// The receiver's audio path: AUDIO datagrams from the audio socket into the
// jitter ring (receive thread), and whole frames out of it for playback (pull
// callback). Both feed the status view's meters and counters.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/status_view.hpp"
#include "hub/socket_handle.hpp"
#include "receiver/jitter_ring.hpp"

namespace tw {

inline constexpr uint32_t kNoSequence = 0xFFFFFFFF;
inline constexpr int32_t kLossGrace = 200;  // datagrams exempt from loss counting
inline constexpr int64_t kNoSource = -1;

// The receive thread's state, owned by the main program until the thread is joined.
// AUDIO of a format other than the one playing, as the receive thread last met it.
struct RefusedFormat {
    uint32_t source_ip = 0;  // network order
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
};

struct ReceiveContext {
    ReceiveContext(const SocketHandle& socket, JitterRing* ring_, StatusView* status_, uint8_t channels_,
                   uint32_t sample_rate_ = 0)
        : audio_socket(socket), ring(ring_), status(status_), channels(channels_), sample_rate(sample_rate_) {}

    const SocketHandle& audio_socket;  // waited on 200 ms at a time
    JitterRing* ring;
    StatusView* status;  // may be absent: no counting, metering or format update
    std::atomic<uint32_t> last_seq{kNoSequence};
    std::atomic<int32_t> grace{kLossGrace};
    // Playback's channel count. Only whole frames of it enter the ring: one
    // stray byte would shift every later sample for the rest of the run.
    uint8_t channels;
    // Playback's rate; 0 takes any. AUDIO of another rate or channel count
    // never enters the ring: it would play at the wrong speed or with its
    // samples split across channels.
    uint32_t sample_rate;
    // IPv4 address (network order) that AUDIO is taken from, kNoSource for none.
    // The receiver plays one sender; a stale or foreign one must not mix in.
    // Nothing is taken until the first sender is let in (retarget or accept_only).
    std::atomic<int64_t> source_ip{kNoSource};

    void accept_only(uint32_t ip_be) {
        source_ip.store(int64_t{ip_be});
        refused_.store(false);
    }
    void accept_none() { source_ip.store(kNoSource); }

    // Receive thread: notes AUDIO it kept out for its format (once until taken).
    void note_refused(const RefusedFormat& f);
    // Main thread: the last refused format since the previous call, if any.
    bool take_refused(RefusedFormat& out);

private:
    std::mutex refused_mutex_;
    RefusedFormat refused_format_;
    std::atomic<bool> refused_{false};
};

struct PullContext {
    JitterRing* ring;
    uint8_t channels;    // the stream's channel count from the handshake
    StatusView* status;  // may be absent
};

// Body of the receive thread: runs while `running` is set or until the socket
// fails for good.
void run_receive(ReceiveContext& ctx, const std::atomic<bool>& running);

// Atomic running maximum of |sample| / 32768, alternating over the two meters
// by sample index (a channel count of 1 or less meters everything on peak[0]).
void accumulate_peaks(std::atomic<float>* peak, const int16_t* samples, int count, int channels);

// Fills out with up to `frames` frames from the ring (silence when muted, but
// still metered and counted); returns the whole frames delivered.
size_t pull_frames(PullContext& ctx, std::atomic<bool>& muted, int16_t* out, size_t frames);

}  // namespace tw
