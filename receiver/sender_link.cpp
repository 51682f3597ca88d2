#include "receiver/sender_link.hpp"

#include <chrono>
#include <thread>

#include "common/protocol/datagrams.hpp"
#include "receiver/key_polling.hpp"

namespace tw {
namespace {

void sleep_ms(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

bool parse_subscribe_ack(const uint8_t* d, size_t len, StreamFormat& out) {
    if (len < kHeaderSize || get_u32(d) != kMagic || d[5] != kPacketSubscribeAck) return false;
    const HeaderFields h = read_header(d);
    const uint32_t rate = h.sample_rate == 0 ? 48000 : h.sample_rate;
    const uint8_t channels = h.channels == 0 ? 2 : h.channels;
    if (rate < kMinStreamRate || rate > kMaxStreamRate || channels > kMaxStreamChannels) return false;
    out.sample_rate = rate;
    out.channels = channels;
    out.slot = h.frames;  // the ACK carries the slot in the frames field
    return true;
}

bool subscribe_handshake(net::Socket control, uint16_t audio_port, std::atomic<bool>& running, StreamFormat& out,
                         const NowMs& now, const std::function<void(const StreamFormat&)>& on_refused) {
    const auto subscribe = build_subscribe(audio_port);
    bool answered = false;
    bool refusal_told = false;
    echo_off();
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
            if (is_quit_key(poll_key())) {
                running.store(false);
                break;
            }
            if (r.status == net::RecvStatus::ok && parse_subscribe_ack(buf, r.size, out)) {
                answered = true;
                break;
            }
            if (r.status == net::RecvStatus::ok && r.size >= kHeaderSize && get_u32(buf) == kMagic &&
                buf[5] == kPacketSubscribeAck && !refusal_told) {
                refusal_told = true;
                const HeaderFields h = read_header(buf);
                if (on_refused) on_refused(StreamFormat{h.sample_rate, h.channels, h.frames});
            }
            if (!running.load() || deadline - now() <= 0) break;
        }
    }
    echo_restore();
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
    receive.accept_only(ip_be);
    return true;
}

}  // namespace tw
