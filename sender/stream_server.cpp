#include "sender/stream_server.hpp"

#include <algorithm>

#include "common/audio/peak_meter.hpp"
#include "common/protocol/datagrams.hpp"
#include "common/protocol/udp_socket.hpp"
#include "sender/aac/aac_http_server.hpp"

namespace tw {

StreamServer::StreamServer(uint16_t port, uint32_t sample_rate, uint8_t channels, NowMs now)
    : port_(port), sample_rate_(sample_rate), channels_(channels ? channels : 1), now_(std::move(now)) {
    audio_sockets_.fill(net::kInvalidSocket);
}

StreamServer::~StreamServer() {
    delete aac_server_.exchange(nullptr);  // its destructor stops it
    for (net::Socket& s : audio_sockets_) net::close_socket(s);
    net::close_socket(control_socket_);
}

bool StreamServer::bind_control_socket() {
    if (!bind_udp_socket(control_socket_, port_)) return false;
    port_ = net::local_port(control_socket_);
    net::set_recv_timeout_ms(control_socket_, kControlRecvTimeoutMs);
    return true;
}

bool StreamServer::bind_audio_socket() { return bind_udp_senders(audio_sockets_, kAudioSendBuffer); }

void StreamServer::set_aac_server(std::unique_ptr<AacHttpServer> server) {
    AacHttpServer* expected = nullptr;
    if (aac_server_.compare_exchange_strong(expected, server.get())) server.release();
}

size_t StreamServer::aac_client_count() const {
    AacHttpServer* aac = aac_server_.load();
    return aac ? aac->client_count() : 0;
}

int StreamServer::subscriber_count() const {
    std::lock_guard<std::mutex> lock(subscribers_mutex_);
    return subscribers_.subscriber_count;
}

void StreamServer::serve_subscribers(const std::atomic<bool>& running) {
    if (control_socket_ == net::kInvalidSocket) return;
    int64_t last_pass = now_();
    while (running.load()) {
        uint8_t buf[kSubscribeRecvBuffer] = {};
        // A datagram longer than the buffer comes back as truncated: dropped,
        // and treated like a time-out.
        net::RecvResult r = net::recv_datagram(control_socket_, buf, sizeof buf);
        if (r.status != net::RecvStatus::ok || r.size == 0) {
            last_pass = now_();
            expiry_pass(last_pass);
            continue;
        }
        // One reading of the clock serves the datagram and the pass after it.
        const int64_t now = now_();
        handle_datagram(buf, r.size, r.from, now);
        // Steady SUBSCRIBE traffic would keep the time-out from ever firing,
        // and departed receivers would never leave the table.
        if (now - last_pass >= kControlRecvTimeoutMs) {
            expiry_pass(now);
            last_pass = now;
        }
    }
}

void StreamServer::handle_datagram(const uint8_t* data, size_t len, const net::Ipv4Address& from, int64_t now) {
    uint16_t audio_port = 0;
    if (!parse_subscribe(data, len, audio_port)) return;
    const net::Ipv4Address key = subscribe_key(from, audio_port, port_);
    int slot = 0;
    {
        std::lock_guard<std::mutex> lock(subscribers_mutex_);
        slot = subscribers_.subscribe(key, now);
    }
    const auto ack = build_subscribe_ack(channels_, sample_rate_, static_cast<uint16_t>(slot));
    net::send_datagram(control_socket_, ack.data(), ack.size(), from);
}

void StreamServer::expiry_pass(int64_t now) {
    std::lock_guard<std::mutex> lock(subscribers_mutex_);
    subscribers_.expire(now);
}

void StreamServer::push_samples(const int16_t* samples, int count) {
    // Two captures feed this for a moment during a device switch.
    std::lock_guard<std::mutex> push_lock(push_mutex_);
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    const unsigned ch = channels_;

    if (status_) {
        meter_view(*status_, samples, static_cast<int>(n), static_cast<int>(ch));
        status_->packets.fetch_add(1);
    }

    // The AAC stream is fed whether or not any receiver listens.
    if (AacHttpServer* aac = aac_server_.load()) aac->push(samples, static_cast<int>(n / ch));

    net::Ipv4Address to[kMaxSubscribers];
    int sockets[kMaxSubscribers];
    int receivers = 0;
    {
        std::lock_guard<std::mutex> lock(subscribers_mutex_);
        receivers = subscribers_.copy_addresses(to, sockets);
    }
    if (receivers == 0) return;

    samples_.assign(pending_.begin(), pending_.end());
    samples_.insert(samples_.end(), samples, samples + n);
    pending_.clear();
    send_audio(to, sockets, receivers);
}

void StreamServer::send_audio(const net::Ipv4Address* to, const int* sockets, int receivers) {
    const size_t ch = channels_;
    const size_t max = max_audio_samples(channels_);
    const size_t total = samples_.size();
    size_t offset = 0;
    uint8_t datagram[kMaxAudioDatagram];
    while (offset + ch <= total) {
        size_t n = std::min(max, total - offset);
        n -= n % ch;
        const uint32_t seq = sequence_.fetch_add(1);
        const size_t len = write_audio(datagram, channels_, sample_rate_, seq, samples_.data() + offset, n);
        // Every receiver gets the same sequence number; a failed send uses it
        // up all the same. Never waiting, a receiver out of reach loses only
        // its own datagrams.
        for (int r = 0; r < receivers; ++r) net::send_datagram_now(audio_sockets_[sockets[r]], datagram, len, to[r]);
        offset += n;
    }
    pending_.assign(samples_.begin() + static_cast<std::ptrdiff_t>(offset), samples_.end());
}

}  // namespace tw
