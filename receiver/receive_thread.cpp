#include "receiver/receive_thread.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/audio/peak_meter.hpp"
#include "common/protocol/datagrams.hpp"

namespace tw {
namespace {

constexpr int kReceiveWaitMs = 200;

// Takes one datagram off the grace if any is left: true when it was in the grace.
bool use_grace(std::atomic<int32_t>& grace) {
    int32_t g = grace.load();
    while (g > 0) {
        // Only a decrement from above 0: a concurrent reset to 200 is never undone.
        if (grace.compare_exchange_weak(g, g - 1)) return true;
    }
    return false;
}

// Adds `bytes` of the stream's audio to the view's skipped time.
void count_skipped(StatusView* status, size_t bytes, uint32_t sample_rate, unsigned channels) {
    if (!status || bytes == 0 || sample_rate == 0 || channels == 0) return;
    status->skipped_us.fetch_add(uint64_t{bytes} * 1000000 / (uint64_t{sample_rate} * pcm16_frame_bytes(channels)));
}

void count_sequence(ReceiveContext& ctx, uint32_t seq, bool in_grace) {
    const uint32_t last = ctx.last_seq.load();
    // After 10, a 14 adds 3 lost (11, 12 and 13). A repeated or older number adds nothing, and
    // neither does the first datagram after a reset, when last is kNoSequence.
    if (!in_grace && last != kNoSequence && seq > last + 1u) {
        ctx.status->lost.fetch_add(uint64_t{seq - last - 1u});
    }
    ctx.last_seq.store(seq);
}

}  // namespace

void SourceLock::let_in(int64_t ip_be, uint16_t stream_port, int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_ >= 0) {
        left_ = net::Ipv4Address{static_cast<uint32_t>(ip_), static_cast<uint16_t>(port_)};
        left_stream_port_ = stream_port_;
        left_until_ms_ = now_ms + kLeftSenderMs;
    }
    // A sender the receiver is told to play is never kept out, also when it
    // is the one left a moment ago (its port was learnt before, and not since).
    if (ip_be == int64_t{left_.ip_be} && stream_port == left_stream_port_) left_until_ms_ = 0;
    ip_ = ip_be;
    stream_port_ = stream_port;
    port_ = -1;
}

bool SourceLock::take(const net::Ipv4Address& from, int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int64_t{from.ip_be} != ip_) return false;
    if (port_ != from.port_be) {
        if (port_ >= 0 && now_ms - last_taken_ms_ < kSilentSourceMs) return false;
        if (from == left_ && now_ms < left_until_ms_) return false;
        port_ = from.port_be;
    }
    last_taken_ms_ = now_ms;
    return true;
}

void ReceiveContext::note_refused(const RefusedFormat& f) {
    if (refused_.load()) return;
    std::lock_guard<std::mutex> lock(refused_mutex_);
    refused_format_ = f;
    refused_.store(true);
}

bool ReceiveContext::take_refused(RefusedFormat& out) {
    if (!refused_.load()) return false;
    std::lock_guard<std::mutex> lock(refused_mutex_);
    out = refused_format_;
    refused_.store(false);
    return true;
}

void run_receive(ReceiveContext& ctx, const std::atomic<bool>& running) {
    // int16_t storage so the payload can be read as samples without aliasing tricks.
    int16_t storage[kMaxAudioDatagram / 2];
    auto* buf = reinterpret_cast<uint8_t*>(storage);
    const int16_t* samples = storage + kHeaderSize / 2;
    const size_t frame_bytes = pcm16_frame_bytes(ctx.channels);
    StatusView* status = ctx.status;

    while (running.load()) {
        // A bounded wait, whatever time-out the socket carries, so a cleared flag is seen in time.
        const net::RecvResult r =
            net::recv_datagram_wait(ctx.audio_socket.sock, buf, kMaxAudioDatagram, kReceiveWaitMs);
        if (r.status == net::RecvStatus::timeout || r.status == net::RecvStatus::truncated) continue;
        if (r.status == net::RecvStatus::error) {
            if (net::recv_error_is_transient(r.error)) continue;
            std::fprintf(stderr, "recv error: %d\n", r.error);
            return;
        }
        if (int64_t{r.from.ip_be} != ctx.source_ip.load() || !ctx.source.take(r.from, steady_now_ms())) continue;
        // The counters take the header before the payload's length is checked.
        HeaderFields h;
        if (!read_envelope(buf, r.size, kPacketAudio, h, PayloadCheck::none)) continue;

        // Only the format that plays is played and shown; a header that names
        // none (0) names another. Rate 0 in the context takes any rate.
        const bool playable =
            h.channels == ctx.channels && (ctx.sample_rate == 0 || h.sample_rate == ctx.sample_rate);
        if (status) {
            count_sequence(ctx, h.sequence, use_grace(ctx.grace));
            status->packets.fetch_add(1);
            if (playable) {
                status->sample_rate.store(h.sample_rate, std::memory_order_relaxed);
                status->channels.store(h.channels, std::memory_order_relaxed);
            }
        }

        if (!payload_present(h, r.size)) continue;
        if (!playable) {
            ctx.note_refused({r.from.ip_be, h.sample_rate, h.channels});
            continue;
        }
        if (status) meter_view(*status, samples, h.payload_len / 2, h.channels);
        if (h.payload_len % frame_bytes != 0) continue;

        // Before an output device first pulls, old audio gives way to new.
        const JitterRing::UnitWrite w = ctx.ring->write_units(samples, h.payload_len, frame_bytes);
        count_skipped(status, w.skipped, ctx.sample_rate, ctx.channels);
        // Audio that arrived and cannot be played is lost whatever the grace,
        // which only keeps a new sender's sequence numbers out of the count.
        if (w.dropped > 0 && status) status->lost.fetch_add(1);
    }
}

size_t pull_frames(PullContext& ctx, std::atomic<bool>& muted, int16_t* out, size_t frames) {
    const size_t frame_bytes = pcm16_frame_bytes(ctx.channels);
    const size_t n = ctx.ring->read(out, frames * frame_bytes);
    if (n == 0) return 0;
    if (ctx.status) {
        meter_view(*ctx.status, out, static_cast<int>(n / 2), ctx.channels);
        ctx.status->played_bytes.fetch_add(n);
    }
    if (muted.load()) std::memset(out, 0, n);
    return n / frame_bytes;
}

namespace {

// One output's claim on the ring: given up when its callback goes without
// ever having pulled (the device did not start, or was replaced first).
struct OutputStart {
    explicit OutputStart(JitterRing* r) : ring(r), ticket(r->expect_reader()) {}
    OutputStart(const OutputStart&) = delete;
    OutputStart& operator=(const OutputStart&) = delete;
    JitterRing* ring;
    uint64_t ticket;
    // Render thread only.
    bool pulled = false;
    bool refilling = false;  // the ring ran dry: silence until the prefill is back
    ~OutputStart() {
        if (!pulled) ring->forget_reader(ticket);
    }
};

}  // namespace

PullCallback make_output_pull(PullContext& ctx, std::atomic<bool>& muted) {
    auto start = std::make_shared<OutputStart>(ctx.ring);
    return [&ctx, &muted, start](int16_t* out, size_t frames) {
        if (!start->pulled) {
            start->pulled = true;
            const size_t frame_bytes = pcm16_frame_bytes(ctx.channels);
            const size_t dropped = ctx.ring->trim_to_newest(frames * frame_bytes + ctx.prefill_bytes, start->ticket);
            count_skipped(ctx.status, dropped, ctx.sample_rate, ctx.channels);
        }
        // Once the ring has run dry (the sender went quiet, the route went
        // idle), the audio that comes next would play with no margin against
        // a late datagram and break up until the gaps had made one; as at
        // start-up, it waits until the prefill is buffered again.
        if (start->refilling) {
            if (ctx.ring->available() < ctx.prefill_bytes) return size_t{0};
            start->refilling = false;
        }
        const size_t delivered = pull_frames(ctx, muted, out, frames);
        if (delivered < frames) start->refilling = true;
        return delivered;
    };
}

}  // namespace tw
