#pragma once
// The hub's inventory of senders and receivers, keyed by UUID. Only REGISTER
// creates a record, STATUS and DEVICES only update one, only expiry removes
// one. Every read hands out copies. The number of records is bounded, so a
// flood of made-up UUIDs cannot grow it without end.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/protocol/datagrams.hpp"
#include "common/protocol/endpoint_device.hpp"
#include "common/reporter/hub_status_snapshot.hpp"
#include "hub/collision_watch.hpp"

namespace tw {

struct Endpoint {
    std::string uuid;
    std::string hostname;
    std::string name;
    std::string ip;     // source of the last REGISTER or STATUS
    uint16_t port = 0;  // advertised: a sender's stream port, a receiver's audio port
    bool aac_available = false;
    uint16_t udp_port = 0;  // source port; the hub's datagrams go to ip:udp_port
    // The last STATUS, decoded; defaults until one comes. Its role is the
    // endpoint's role, which REGISTER sets too (other values kept as sent).
    HubStatusSnapshot status;
    int64_t last_seen = 0;  // the registry clock's milliseconds at the last datagram
    bool uuid_collision = false;
    std::string uuid_collision_other_ip;
    std::vector<EndpointDevice> devices;
    int32_t selected_device_index = -1;  // from STATUS and DEVICES
    // Changes with every device list the registry stores (unique in the
    // process; 0: no list yet), so readers can keep what they derive from one.
    uint64_t devices_version = 0;
};

// A record of a sender with an address and a stream port: one the route choice may list.
bool listable_sender(const Endpoint& e);

class EndpointRegistry {
public:
    static constexpr int64_t kStaleMs = 60000;
    static constexpr size_t kMaxEndpoints = 4096;
    static constexpr int64_t kFullWarningIntervalMs = 60000;

    // `now` is the clock behind last_seen, expiry and the full-registry
    // warning (steady milliseconds).
    explicit EndpointRegistry(NowMs now = steady_now_ms, int64_t stale_ms = kStaleMs,
                              size_t max_endpoints = kMaxEndpoints);
    EndpointRegistry(const EndpointRegistry&) = delete;
    EndpointRegistry& operator=(const EndpointRegistry&) = delete;

    // Creates or updates the record and returns a copy of it. A new UUID
    // while the registry holds max_endpoints records is dropped: nothing is
    // returned, and a warning says so at most once a minute. `came_online`
    // (when given), and the result of the two updates below: this datagram
    // brought a sender online for the route choice (a listable sender whose
    // record is new or had been silent for more than kOnlineMs).
    std::optional<Endpoint> register_endpoint(const RegisterInfo& info, const std::string& src_ip, uint16_t src_port,
                                              bool* came_online = nullptr);
    bool update_status(const StatusInfo& status, const std::string& src_ip, uint16_t src_port);
    // selected < 0 keeps the current index.
    bool update_devices(const std::string& uuid, std::vector<EndpointDevice> devices, int32_t selected);

    bool get(const std::string& uuid, Endpoint* out) const;
    // By role, then by raw name (byte order); ties in no defined order.
    std::vector<Endpoint> snapshot() const;
    // Every record in UUID order, assigned over what `out` holds so that its
    // storage is reused from one call to the next; unsorted.
    void copy_all(std::vector<Endpoint>& out) const;
    size_t sweep_expired();

    // A reading of the clock behind last_seen, for ages shown to users.
    int64_t now_ms() const { return now_(); }
    int64_t stale_ms() const { return stale_ms_; }

    // The offline rule that the route choice shares with the web console: an
    // endpoint counts online while its last report is at most this old, long
    // before its record expires.
    static constexpr int64_t kOnlineMs = 5000;
    bool counts_online(const Endpoint& e) const { return online_at(e, now_()); }
    static bool online_at(const Endpoint& e, int64_t now) { return now - e.last_seen <= kOnlineMs; }
    // An endpoint last heard at `last_seen` that counted online at `from_ms`
    // and no longer does at `to_ms`.
    static bool went_offline_between(int64_t last_seen, int64_t from_ms, int64_t to_ms) {
        return from_ms - last_seen <= kOnlineMs && to_ms - last_seen > kOnlineMs;
    }

private:
    NowMs now_;
    mutable std::mutex mutex;
    std::map<std::string, Endpoint> endpoints;
    // By UUID, for records whose source has moved: what the collision rule
    // remembers of their sources. Kept out of Endpoint, which readers copy.
    std::map<std::string, CollisionWatch> collision_watches_;
    const int64_t stale_ms_;
    const size_t max_endpoints_;
    std::optional<int64_t> last_full_warning_;  // guarded by mutex
    size_t dropped_since_warning_ = 0;          // guarded by mutex
};

// Expiry thread body: sweeps about once a second until `running` is cleared,
// then sweeps once more and returns (within about 100 ms).
void registry_sweep_thread(EndpointRegistry* registry, const std::atomic<bool>& running);

}  // namespace tw
