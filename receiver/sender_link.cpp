#include "receiver/sender_link.hpp"

#include <chrono>
#include <thread>

#include "common/protocol/datagrams.hpp"

namespace tw {
namespace {

void sleep_ms(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

bool parse_subscribe_ack(const uint8_t* d, size_t len, StreamFormat& out) {
    SubscribeAckInfo ack;
    if (!parse_subscribe_ack_fields(d, len, ack)) return false;
    const uint32_t rate = ack.sample_rate == 0 ? 48000 : ack.sample_rate;
    const uint8_t channels = ack.channels == 0 ? 2 : ack.channels;
    if (rate < kMinStreamRate || rate > kMaxStreamRate || channels > kMaxStreamChannels) return false;
    out.sample_rate = rate;
    out.channels = channels;
    out.slot = ack.slot;
    return true;
}

bool subscribe_handshake(net::Socket control, uint16_t audio_port, std::atomic<bool>& running, StreamFormat& out,
                         const NowMs& now, const std::function<void(const StreamFormat&)>& on_refused,
                         const std::function<bool()>& cancel) {
    const auto subscribe = build_subscribe(audio_port);
    bool answered = false;
    bool refusal_told = false;
    while (running.load() && !answered) {
        net::send_connected(control, subscribe.data(), subscribe.size());
        // One attempt lasts the whole window: a foreign datagram or a refused
        // port ends a receive early, and resending then would spin.
        const int64_t deadline = now() + kHandshakeAttemptMs;
        for (;;) {
            const int64_t left = deadline - now();
            uint8_t buf[kHeaderSize];
            net::RecvResult r;
            if (left > 0) {
                r = net::recv_datagram_wait(control, buf, sizeof buf, static_cast<int>(left));
                if (r.status == net::RecvStatus::error) sleep_ms(deadline - now());
            }
            if (cancel && cancel()) {
                running.store(false);
                break;
            }
            if (r.status == net::RecvStatus::ok && parse_subscribe_ack(buf, r.size, out)) {
                answered = true;
                break;
            }
            SubscribeAckInfo refused;
            if (r.status == net::RecvStatus::ok && !refusal_told && parse_subscribe_ack_fields(buf, r.size, refused)) {
                refusal_told = true;
                if (on_refused) on_refused(StreamFormat{refused.sample_rate, refused.channels, refused.slot});
            }
            if (!running.load() || deadline - now() <= 0) break;
        }
    }
    return answered;
}

void run_keepalive(uint16_t audio_port, SenderTarget& target, const SocketHandle& heartbeat,
                   const std::atomic<bool>& running) {
    const auto subscribe = build_subscribe(audio_port);
    while (running.load()) {
        bool active = false;
        net::Ipv4Address to{};
        {
            std::lock_guard<std::mutex> lock(target.mutex);
            active = !target.ip.empty();
            to = target.address;
        }
        if (active) net::send_datagram(heartbeat.sock, subscribe.data(), subscribe.size(), to);
        for (int i = 0; i < kKeepaliveSteps && running.load(); ++i) {
            sleep_ms(kKeepaliveStepMs);
            // A new sender hears of this receiver at once, not up to a second later.
            std::lock_guard<std::mutex> lock(target.mutex);
            if (!(target.address == to)) break;
        }
    }
}

bool retarget(SenderTarget& target, ReceiveContext& receive, const std::string& ip, uint16_t port) {
    if (ip.empty() && port == 0) {
        std::lock_guard<std::mutex> lock(target.mutex);
        target.address = {};
        target.ip.clear();
        target.port = 0;
        receive.accept_none();
        return true;
    }
    uint32_t ip_be = 0;
    if (!net::parse_ipv4(ip, ip_be)) return false;
    const net::Ipv4Address address = net::make_address(ip_be, port);
    std::lock_guard<std::mutex> lock(target.mutex);
    target.address = address;
    target.ip = ip;
    target.port = port;
    // Restart loss counting before the new source is let in.
    receive.last_seq.store(kNoSequence);
    receive.grace.store(kLossGrace);
    receive.accept_only(ip_be, port);
    return true;
}

}  // namespace tw
