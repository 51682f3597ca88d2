#pragma once
// The sender's UDP stream: SUBSCRIBE handling on the control socket, the table
// of subscribed receivers, and the cutting of captured PCM into AUDIO
// datagrams sent to every receiver from audio sockets of their own.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.hpp"
#include "common/platform/net.hpp"
#include "common/status_view.hpp"
#include "sender/subscriber_table.hpp"

namespace tw {

class AacHttpServer;

inline constexpr int kControlRecvTimeoutMs = 200;
inline constexpr size_t kSubscribeRecvBuffer = 36;
// Asked for each receiver's socket: room for the datagrams of a long capture
// buffer at high rates, so that sends that never wait do not cut a burst
// short. The system may grant less.
inline constexpr int kAudioSendBuffer = 1 << 20;

class StreamServer {
public:
    // channels 0 is taken as mono, so nothing ever divides by it.
    StreamServer(uint16_t port, uint32_t sample_rate, uint8_t channels, NowMs now = steady_now_ms);
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // The control socket on the stream port, with its receive time-out. Never
    // with address reuse: a port held by another program must fail here.
    // Port 0 takes an ephemeral port, which then is the stream port.
    bool bind_control_socket();
    // The audio sockets, one per table entry, all on one ephemeral port: a
    // receiver whose address never answers fills only its own send buffer.
    bool bind_audio_socket();

    // The receiver-control thread's body; returns within about 200 ms of
    // `running` being cleared.
    void serve_subscribers(const std::atomic<bool>& running);
    // One captured buffer: `count` interleaved samples (not frames). Safe to
    // call from two capture threads at once: the calls are serialised.
    void push_samples(const int16_t* samples, int count);

    // The view that captured buffers are metered and counted in. Set before
    // the control thread and the console loop start.
    void set_status(StatusView* status) { status_ = status; }
    StatusView* status() const { return status_; }

    // Takes over a started AAC server. Only the first one is kept: a server
    // that the capture and control threads may already use is never replaced.
    void set_aac_server(std::unique_ptr<AacHttpServer> server);
    AacHttpServer* aac_server() const { return aac_server_.load(); }

    int subscriber_count() const;
    // Listeners of the attached AAC server; 0 without one.
    size_t aac_client_count() const;
    uint16_t port() const { return port_; }
    uint32_t sample_rate() const { return sample_rate_; }
    uint8_t channels() const { return channels_; }

private:
    void handle_datagram(const uint8_t* data, size_t len, const net::Ipv4Address& from, int64_t now);
    void expiry_pass(int64_t now);
    void send_audio(const net::Ipv4Address* to, const int* sockets, int receivers);

    net::Socket control_socket_ = net::kInvalidSocket;
    // Bound before any thread starts and closed only by the destructor, so the
    // capture thread reads them without a lock.
    std::array<net::Socket, kMaxSubscribers> audio_sockets_;
    uint16_t port_;
    mutable std::mutex subscribers_mutex_;
    SubscriberTable subscribers_;
    std::atomic<uint32_t> sequence_{0};
    const uint32_t sample_rate_;
    const uint8_t channels_;
    NowMs now_;

    // Serialises push_samples; guards pending_ and samples_.
    std::mutex push_mutex_;
    std::vector<int16_t> pending_;  // fewer than one frame, carried to the next call
    std::vector<int16_t> samples_;  // pending followed by the new samples; reused

    StatusView* status_ = nullptr;
    // Set by the main thread, read on the capture and control threads; owned.
    std::atomic<AacHttpServer*> aac_server_{nullptr};
};

}  // namespace tw
