#pragma once
// The receiver's audio path: AUDIO datagrams from the audio socket into the
// jitter ring (receive thread), and whole frames out of it for playback (pull
// callback). Both feed the status view's meters and counters.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/audio/pcm_frames.hpp"
#include "common/clock.hpp"
#include "common/platform/net.hpp"
#include "common/platform/socket_handle.hpp"
#include "common/status_view.hpp"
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

// Which sender's AUDIO is taken, by its whole address. A sender's audio leaves
// from a port of its own, not its stream port, so the port is learnt from the
// first AUDIO of the sender's host once it is let in. The sender left behind
// goes on sending for about 3 s until it drops the receiver; from the same
// host as the new one it would otherwise interleave with it in the ring.
// Senders are named by their stream address (host and stream port).
class SourceLock {
public:
    static constexpr int64_t kLeftSenderMs = 4000;  // longer than a sender keeps a receiver unrefreshed
    static constexpr int64_t kSilentSourceMs = 1000;

    // Lets in AUDIO from the sender at ip_be:stream_port (ip kNoSource: none)
    // from now on; the sender taken until now, if any, is kept out for
    // kLeftSenderMs, unless it is the one let in.
    void let_in(int64_t ip_be, uint16_t stream_port, int64_t now_ms);
    // Receive thread: whether AUDIO from `from` is taken. The first one from
    // the host let in fixes the port; another port of that host is taken only
    // once the fixed one has been silent for kSilentSourceMs, and never the
    // sender left behind while it may still be sending.
    bool take(const net::Ipv4Address& from, int64_t now_ms);

private:
    std::mutex mutex_;
    int64_t ip_ = kNoSource;
    uint16_t stream_port_ = 0;
    int32_t port_ = -1;  // network order; -1 until learnt
    int64_t last_taken_ms_ = 0;
    net::Ipv4Address left_{};  // the audio address of the sender left behind
    uint16_t left_stream_port_ = 0;
    int64_t left_until_ms_ = 0;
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
    SourceLock source;

    // The sender at ip_be:stream_port (host order), the one the receiver plays.
    void accept_only(uint32_t ip_be, uint16_t stream_port) {
        source.let_in(int64_t{ip_be}, stream_port, steady_now_ms());
        source_ip.store(int64_t{ip_be});
        refused_.store(false);
    }
    void accept_none() {
        source.let_in(kNoSource, 0, steady_now_ms());
        source_ip.store(kNoSource);
    }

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
    // What a newly started output keeps beside its first pull (whole frames),
    // and the stream's rate, which turns what it drops into time.
    size_t prefill_bytes = 0;
    uint32_t sample_rate = 0;
};

// Body of the receive thread: runs while `running` is set or until the socket
// fails for good.
void run_receive(ReceiveContext& ctx, const std::atomic<bool>& running);

// Fills out with up to `frames` frames from the ring (silence when muted, but
// still metered and counted); returns the whole frames delivered.
size_t pull_frames(PullContext& ctx, std::atomic<bool>& muted, int16_t* out, size_t frames);

// The pull callback for one output device about to start (at start-up and at
// every device switch). A device may start pulling a second or more after it
// was started; what the receive thread queued meanwhile would stay as latency
// for the rest of the run. So its first pull keeps only what that pull asks
// for plus the prefill, the newest audio, and drops the older rest once,
// counted as skipped. Make it right before the device starts: from then on
// the ring keeps the newest audio when it runs full. After a pull that found
// the ring short, it plays silence until the prefill is buffered again.
PullCallback make_output_pull(PullContext& ctx, std::atomic<bool>& muted);

}  // namespace tw
