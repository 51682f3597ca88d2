#include "hub/endpoint_registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/protocol/datagrams.hpp"
#include "common/text/terminal_text.hpp"

namespace tw {
namespace {

// Shared by every registry of the process, so that a version names one list
// even for readers that see several registries.
std::atomic<uint64_t> last_devices_version{0};

// Levels are not clamped: a raw 65535 gives about 2.0. The device index is
// not part of the record, since DEVICES sets it too.
HubStatusSnapshot decode_status(const StatusInfo& s) {
    HubStatusSnapshot d;
    d.role = s.role;
    d.state = s.state;
    d.sample_rate = s.sample_rate;
    d.channels = s.channels;
    d.current_peer_ip = s.current_peer_ip;
    d.current_peer_port = s.current_peer_port;
    d.peak_l = decode_level(s.peak_l);
    d.peak_r = decode_level(s.peak_r);
    d.packets_rx = s.packets_rx;
    d.packets_lost = s.packets_lost;
    d.muted = s.muted;
    return d;
}

bool online_sender_at(const Endpoint& e, int64_t now) {
    return listable_sender(e) && EndpointRegistry::online_at(e, now);
}

}  // namespace

bool listable_sender(const Endpoint& e) { return e.status.role == kRoleSender && !e.ip.empty() && e.port != 0; }

EndpointRegistry::EndpointRegistry(NowMs now, int64_t stale_ms, size_t max_endpoints)
    : now_(std::move(now)), stale_ms_(stale_ms), max_endpoints_(max_endpoints) {}

std::optional<Endpoint> EndpointRegistry::register_endpoint(const RegisterInfo& info, const std::string& src_ip,
                                                            uint16_t src_port, bool* came_online) {
    const int64_t now = now_();
    if (came_online) *came_online = false;

    std::lock_guard<std::mutex> lock(mutex);
    auto found = endpoints.find(info.uuid);
    if (found == endpoints.end() && endpoints.size() >= max_endpoints_) {
        ++dropped_since_warning_;
        if (!last_full_warning_ || now - *last_full_warning_ >= kFullWarningIntervalMs) {
            std::fprintf(stderr,
                         "[hub] WARNING: endpoint registry full (%zu endpoints); REGISTER of new UUIDs dropped "
                         "(%zu since the last warning), last from %s\n",
                         endpoints.size(), dropped_since_warning_, src_ip.c_str());
            last_full_warning_ = now;
            dropped_since_warning_ = 0;
        }
        return std::nullopt;
    }
    Endpoint& e = found != endpoints.end() ? found->second : endpoints[info.uuid];
    const bool was_online = online_sender_at(e, now);
    // An empty uuid marks a record just made (the all-zero UUID's record keeps it empty).
    if (e.uuid.empty()) {
        e.uuid = info.uuid;
    } else if (!e.ip.empty() && (e.ip != src_ip || e.udp_port != src_port)) {
        if (e.ip != src_ip)
            std::fprintf(stderr,
                         "[hub] WARNING: UUID %s now registering from %s \xE2\x80\x94 was %s. If two machines are "
                         "reporting with this UUID, delete tide_whistle_id on one of them and let it regenerate.\n",
                         terminal_safe(info.uuid).c_str(), src_ip.c_str(), e.ip.c_str());
        // A restart registers from its new socket; the old one heard again is a second program.
        collision_watches_[info.uuid].register_moved({e.ip, e.udp_port}, {src_ip, src_port}, now, stale_ms_);
    }
    e.status.role = info.role;
    e.hostname = info.hostname;
    e.name = info.name;
    e.port = info.port;
    e.ip = src_ip;
    e.udp_port = src_port;
    e.aac_available = (info.flags & kRegisterFlagAac) != 0;
    e.last_seen = now;
    if (came_online) *came_online = !was_online && online_sender_at(e, now);
    return e;
}

bool EndpointRegistry::update_status(const StatusInfo& s, const std::string& src_ip, uint16_t src_port) {
    const int64_t now = now_();

    std::lock_guard<std::mutex> lock(mutex);
    auto it = endpoints.find(s.uuid);
    if (it == endpoints.end()) return false;
    Endpoint& e = it->second;
    const bool was_online = online_sender_at(e, now);
    if (!e.ip.empty() && (e.ip != src_ip || e.udp_port != src_port)) {
        const CollisionWatch::Verdict v =
            collision_watches_[s.uuid].status_moved({e.ip, e.udp_port}, {src_ip, src_port}, now, stale_ms_);
        // Told when a collision begins or a new source joins it, then at most
        // every 10 s while it goes on, with how often the source changed.
        if (v.first_line || v.changes > 0) {
            std::string count;
            if (v.changes > 0)
                count = " " + std::to_string(v.changes) + (v.changes == 1 ? " change" : " changes") +
                        " of source since the last warning.";
            std::fprintf(stderr,
                         "[hub] WARNING: UUID %s status now arriving from %s \xE2\x80\x94 was %s. Two endpoints are "
                         "sharing this identity. Delete tide_whistle_id_<role> on one of them and let it "
                         "regenerate. On one machine, give each sender a stream port and each receiver a --name of "
                         "its own.%s\n",
                         terminal_safe(s.uuid).c_str(), v.from.c_str(), v.was.c_str(), count.c_str());
        }
        if (v.collision) {
            e.uuid_collision = true;
            e.uuid_collision_other_ip = e.ip;
        }
    }
    e.status = decode_status(s);
    e.selected_device_index = s.selected_device_index == kNoIndex16 ? -1 : s.selected_device_index;
    e.ip = src_ip;
    e.udp_port = src_port;
    e.last_seen = now;
    return !was_online && online_sender_at(e, now);
}

bool EndpointRegistry::update_devices(const std::string& uuid, std::vector<EndpointDevice> devices, int32_t selected) {
    const int64_t now = now_();
    std::lock_guard<std::mutex> lock(mutex);
    auto it = endpoints.find(uuid);
    if (it == endpoints.end()) return false;
    Endpoint& e = it->second;
    const bool was_online = online_sender_at(e, now);
    e.devices = std::move(devices);
    e.devices_version = ++last_devices_version;
    if (selected >= 0) e.selected_device_index = selected;
    e.last_seen = now;
    return !was_online && online_sender_at(e, now);
}

bool EndpointRegistry::get(const std::string& uuid, Endpoint* out) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = endpoints.find(uuid);
    if (it == endpoints.end()) return false;
    if (out) *out = it->second;
    return true;
}

std::vector<Endpoint> EndpointRegistry::snapshot() const {
    std::vector<Endpoint> copy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        copy.reserve(endpoints.size());
        for (const auto& [uuid, e] : endpoints) copy.push_back(e);
    }
    // Sorted outside the lock: the web console asks for this every 500 ms.
    std::sort(copy.begin(), copy.end(), [](const Endpoint& a, const Endpoint& b) {
        if (a.status.role != b.status.role) return a.status.role < b.status.role;
        return a.name < b.name;
    });
    return copy;
}

void EndpointRegistry::copy_all(std::vector<Endpoint>& out) const {
    std::lock_guard<std::mutex> lock(mutex);
    out.resize(endpoints.size());
    auto slot = out.begin();
    for (const auto& [uuid, e] : endpoints) *slot++ = e;
}

size_t EndpointRegistry::sweep_expired() {
    const int64_t now = now_();
    std::lock_guard<std::mutex> lock(mutex);
    size_t removed = 0;
    for (auto it = endpoints.begin(); it != endpoints.end();) {
        if (now - it->second.last_seen > stale_ms_) {
            collision_watches_.erase(it->first);
            it = endpoints.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

void registry_sweep_thread(EndpointRegistry* registry, const std::atomic<bool>& running) {
    using namespace std::chrono;
    while (running.load()) {
        // Slept in ten slices so that a cleared flag is noticed after about one of them, not a
        // full second.
        for (int i = 0; i < 10 && running.load(); ++i) std::this_thread::sleep_until(steady_clock::now() + 100ms);
        registry->sweep_expired();
    }
}

}  // namespace tw
