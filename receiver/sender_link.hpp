#pragma once
// The receiver's subscription to a sender: the SUBSCRIBE handshake that fixes
// the stream format for the run, the keepalive that refreshes whichever sender
// is current, and retarget, which changes that sender while the program runs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/clock.hpp"
#include "common/platform/net.hpp"
#include "common/platform/socket_handle.hpp"
#include "receiver/receive_thread.hpp"

namespace tw {

// The current sender. Holders of the mutex only copy fields in or out.
struct SenderTarget {
    std::mutex mutex;
    std::string ip;              // dotted IPv4 text; empty: idle
    net::Ipv4Address address{};  // the sender's stream port; all zero when idle
    uint16_t port = 0;
};

struct StreamFormat {
    uint32_t sample_rate = 48000;
    uint8_t channels = 2;
    uint16_t slot = 0;  // 0: the sender's table was full
};

// Formats the ring and the playback can be sized for without overflow or a
// runaway allocation.
inline constexpr uint32_t kMinStreamRate = 8000;
inline constexpr uint32_t kMaxStreamRate = 384000;
inline constexpr uint8_t kMaxStreamChannels = 32;
inline constexpr int kHandshakeAttemptMs = 200;
inline constexpr int kKeepaliveSteps = 10;  // of kKeepaliveStepMs each
inline constexpr int kKeepaliveStepMs = 100;

// A SUBSCRIBE_ACK as the handshake takes it: rate 0 means 48000 and channels 0
// means 2; a format outside the sane range is no answer.
bool parse_subscribe_ack(const uint8_t* datagram, size_t len, StreamFormat& out);

// Sends SUBSCRIBE on the connected control socket until a usable SUBSCRIBE_ACK
// arrives, with attempts at least 200 ms apart whatever comes back (a refused
// port reports at once). `cancel` is asked after every receive, so at least
// every 200 ms; when it says yes, `running` is cleared (the receiver's main
// asks whether q was pressed). Returns false when `running` ended the wait;
// `out` is then left as it was. A SUBSCRIBE_ACK whose format cannot be played
// is no answer; `on_refused` hears of the first one (with the header's rate
// and channels as they came), so the wait does not look like a silent sender.
bool subscribe_handshake(net::Socket control, uint16_t audio_port, std::atomic<bool>& running, StreamFormat& out,
                         const NowMs& now = steady_now_ms,
                         const std::function<void(const StreamFormat&)>& on_refused = {},
                         const std::function<bool()>& cancel = {});

// Body of the keepalive thread: one SUBSCRIBE a second from the heartbeat
// socket to the current target, none while the target is idle.
void run_keepalive(uint16_t audio_port, SenderTarget& target, const SocketHandle& heartbeat,
                   const std::atomic<bool>& running);

// Makes ip:port the current sender (and the only source of AUDIO), restarting
// loss counting; an empty ip with port 0 makes the receiver idle. False, with
// nothing changed, when ip is not a dotted IPv4 address.
bool retarget(SenderTarget& target, ReceiveContext& receive, const std::string& ip, uint16_t port);

}  // namespace tw
