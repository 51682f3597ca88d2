#include "common/mdns/mdns_browser.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/mdns/mdns_services.hpp"
#include "common/mdns/mdns_socket.hpp"

namespace tw {
namespace {

constexpr size_t kMessageBuffer = 2048;
constexpr size_t kNameBuffer = 256;
constexpr int kOpenAttempts = 5;
constexpr int kOpenRetryPauseMs = 200;
constexpr int64_t kMaxWaitUs = 100'000;
constexpr size_t kMaxTxtPairs = 8;

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string first_label(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

// Wire numbers put the high byte first: 14 E9 gives 5353.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

using TxtPairs = std::vector<std::pair<std::string_view, std::string_view>>;

TxtPairs read_txt_pairs(const uint8_t* msg, size_t size, size_t data_offset, size_t data_length) {
    TxtPairs pairs;
    // A data range that does not fit the message is cut at `size`, so the reads below stay inside
    // the buffer. An offset past the end skips the loop.
    const size_t end = (data_offset <= size && data_length <= size - data_offset) ? data_offset + data_length : size;
    size_t pos = data_offset;
    while (pos < end && pairs.size() < kMaxTxtPairs) {
        const size_t len = msg[pos];
        // pos is below end here, so the subtraction cannot wrap. With 5 bytes left, one is the
        // length byte and a string of 5 no longer fits.
        if (len > end - pos - 1) break;
        const std::string_view s(reinterpret_cast<const char*>(msg + pos + 1), len);
        pos += 1 + len;
        if (s.empty()) continue;
        const size_t eq = s.find('=');
        const std::string_view key = s.substr(0, eq);
        bool printable = true;
        for (char c : key) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) printable = false;
        }
        // A string such as "=x" has no key and is dropped, while "flag" without "=" is kept with
        // an empty value. Dropped strings do not count towards kMaxTxtPairs.
        if (!printable || eq == 0) continue;
        pairs.emplace_back(key, eq == std::string_view::npos ? std::string_view() : s.substr(eq + 1));
    }
    return pairs;
}

// The entry for `key`, created when absent while the table has room.
MdnsPeer* entry_for(MdnsBrowseContext& ctx, const std::string& key) {
    // The lookup comes before the size check, so peers already known are still updated when the
    // table is full.
    const auto it = ctx.peers.find(key);
    if (it != ctx.peers.end()) return &it->second;
    if (ctx.peers.size() >= kMdnsMaxBrowsePeers) return nullptr;
    return &ctx.peers[key];
}

}  // namespace

std::optional<uint32_t> mdns_txt_number(std::string_view text) {
    size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

void mdns_browse_record(MdnsBrowseContext& ctx, const MdnsEntryView& entry) {
    if (entry.section == MdnsEntryType::question) return;
    const uint8_t* msg = entry.msg;
    const size_t size = entry.size;
    const size_t data_offset = entry.data_offset;
    const size_t data_length = entry.data_length;
    const bool data_inside = data_offset <= size && data_length <= size - data_offset;

    char owner_buffer[kNameBuffer];
    size_t offset = entry.name_offset;
    const std::string owner(mdns_extract_name(msg, size, offset, owner_buffer, sizeof owner_buffer));
    const bool ours = ends_with(owner, ctx.service);

    switch (entry.rtype) {
        case kDnsTypePtr: {
            if (!data_inside || data_length < 2) return;
            char target_buffer[kNameBuffer];
            size_t target_offset = data_offset;
            const std::string target(mdns_extract_name(msg, size, target_offset, target_buffer, sizeof target_buffer));
            if (target.empty()) return;  // an undecodable target names no instance
            if (!ours && !ends_with(target, ctx.service)) return;
            if (MdnsPeer* peer = entry_for(ctx, target)) peer->name = first_label(target);
            return;
        }
        case kDnsTypeSrv: {
            if (!ours) return;
            const uint16_t port = (data_inside && data_length >= 8) ? get16(msg + data_offset + 4) : 0;
            MdnsPeer* peer = entry_for(ctx, owner);
            if (!peer) return;
            peer->port = port;
            if (peer->name.empty()) peer->name = first_label(owner);
            return;
        }
        case kDnsTypeTxt: {
            if (!ours) return;
            const TxtPairs pairs = read_txt_pairs(msg, size, data_offset, data_length);
            MdnsPeer* peer = entry_for(ctx, owner);
            if (!peer) return;
            for (const auto& [key, value] : pairs) {
                const std::optional<uint32_t> number = mdns_txt_number(value);
                if (!number) continue;
                if (key == "sr") {
                    peer->sample_rate = *number;
                } else if (key == "ch") {
                    peer->channels = static_cast<uint8_t>(*number & 0xFF);
                }
            }
            return;
        }
        case kDnsTypeA: {
            // Anything but exactly 4 bytes is no address: taking it as 0.0.0.0
            // would point the caller at this machine.
            if (!data_inside || data_length != 4) return;
            uint32_t ip_be = 0;
            std::memcpy(&ip_be, msg + data_offset, 4);
            const std::string ip = net::ipv4_to_string(ip_be);
            const std::string label = first_label(owner);
            for (auto& [key, peer] : ctx.peers) {
                if (peer.name == label && peer.ip.empty()) peer.ip = ip;
            }
            return;
        }
        default:
            return;
    }
}

MdnsRecordCallback mdns_browse_callback(MdnsBrowseContext& context) {
    return [&context](const MdnsEntryView& entry) {
        try {
            mdns_browse_record(context, entry);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[mdns] callback exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[mdns] callback unknown exception\n");
        }
        return false;
    };
}

std::vector<MdnsPeer> mdns_browse_results(const MdnsBrowseContext& context) {
    std::vector<MdnsPeer> out;
    for (const auto& [key, peer] : context.peers) {
        if (!peer.ip.empty() && peer.port != 0) out.push_back(peer);
    }
    return out;
}

std::vector<MdnsPeer> mdns_browse(const std::string& service, int timeout_ms) {
    net::Socket sock = mdns_open_socket_retrying(kOpenAttempts, kOpenRetryPauseMs);
    if (sock == net::kInvalidSocket) {
        std::fprintf(stderr, "[mdns] browse: socket open failed after retries\n");
        return {};
    }
    uint8_t buffer[kMessageBuffer];
    const std::string_view question_name = std::string_view(service).substr(
        0, service.empty() || service.back() != '.' ? service.size() : service.size() - 1);
    const MdnsQuery query{kDnsTypePtr, question_name};
    mdns_send_query(sock, &query, 1, buffer, sizeof buffer, 0);

    MdnsBrowseContext ctx;
    ctx.service = service;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int64_t left_us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left_us <= 0) break;
        const int64_t wait_us = left_us < kMaxWaitUs ? left_us : kMaxWaitUs;
        if (net::wait_readable(sock, static_cast<int>((wait_us + 999) / 1000))) {
            mdns_receive_response(sock, buffer, sizeof buffer, mdns_browse_callback(ctx), 0);
        }
    }
    net::close_socket(sock);
    return mdns_browse_results(ctx);
}

std::vector<MdnsPeer> browse_hub(int timeout_ms) { return mdns_browse(std::string(kHubServiceType), timeout_ms); }

std::vector<MdnsPeer> browse_senders(int timeout_ms) {
    return mdns_browse(std::string(kSenderServiceType), timeout_ms);
}

}  // namespace tw
