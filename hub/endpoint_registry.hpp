#pragma once
// The hub's inventory of senders and receivers, keyed by UUID. Only REGISTER
// creates a record, STATUS and DEVICES only update one, only expiry removes
// one. Every read hands out copies.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/protocol/endpoint_device.hpp"

namespace tw {

struct Endpoint {
    std::string uuid;
    uint8_t role = 0;  // 0 sender, 1 receiver; other values kept as sent
    std::string hostname;
    std::string name;
    std::string ip;  // source of the last REGISTER or STATUS
    uint16_t port = 0;  // advertised: a sender's stream port, a receiver's audio port
    bool aac_available = false;
    uint16_t udp_port = 0;  // source port; the hub's datagrams go to ip:udp_port
    uint8_t state = 0;
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    std::string current_peer_ip;
    uint16_t current_peer_port = 0;
    float peak_l = 0.0f;
    float peak_r = 0.0f;
    uint64_t packets_rx = 0;
    uint64_t packets_lost = 0;
    int64_t last_seen = 0;  // the registry clock's milliseconds at the last datagram
    bool uuid_collision = false;
    std::string uuid_collision_other_ip;
    std::vector<EndpointDevice> devices;
    int32_t selected_device_index = -1;
    bool muted = false;
};

class EndpointRegistry {
public:
    static constexpr int64_t kStaleMs = 60000;

    // `now` is the clock behind last_seen and expiry (steady milliseconds).
    explicit EndpointRegistry(NowMs now = steady_now_ms, int64_t stale_ms = kStaleMs);
    EndpointRegistry(const EndpointRegistry&) = delete;
    EndpointRegistry& operator=(const EndpointRegistry&) = delete;

    // The payload pointers must hold at least 104 (REGISTER) and 88 (STATUS)
    // bytes; the UDP loop checks that before calling.
    Endpoint register_endpoint(const uint8_t* payload, const std::string& src_ip, uint16_t src_port);
    void update_status(const uint8_t* payload, const std::string& src_ip, uint16_t src_port);
    // selected < 0 keeps the current index.
    void update_devices(const std::string& uuid, std::vector<EndpointDevice> devices, int32_t selected);

    bool get(const std::string& uuid, Endpoint* out) const;
    // By role, then by raw name (byte order); ties in no defined order.
    std::vector<Endpoint> snapshot() const;
    size_t sweep_expired();

    // A reading of the clock behind last_seen, for ages shown to users.
    int64_t now_ms() const { return now_(); }
    int64_t stale_ms() const { return stale_ms_; }

private:
    NowMs now_;
    mutable std::mutex mutex;
    std::map<std::string, Endpoint> endpoints;
    const int64_t stale_ms_;
};

// Expiry thread body: sweeps about once a second until `running` is cleared,
// then sweeps once more and returns (within about 100 ms).
void registry_sweep_thread(EndpointRegistry* registry, const std::atomic<bool>& running);

}  // namespace tw
