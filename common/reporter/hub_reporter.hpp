#pragma once
// Keeps a sender or receiver registered with its hub: REGISTER and DEVICES at
// start and every 30 s, STATUS every 500 ms, and every datagram the hub sends
// back handed to the owner. What it reports comes from the owner's callbacks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/platform/net.hpp"
#include "common/protocol/datagrams.hpp"
#include "common/protocol/endpoint_device.hpp"
#include "common/reporter/hub_status_snapshot.hpp"

namespace tw {

class HubReporter {
public:
    using SnapshotFn = std::function<HubStatusSnapshot()>;
    using PacketFn = std::function<void(const TWPacketHeader&, const uint8_t*, size_t)>;
    using DeviceIndexFn = std::function<int()>;

    // Where to report and what the endpoint is.
    struct Settings {
        std::string hub_ip;  // an IPv4 literal
        uint16_t hub_port = 0;
        uint8_t role = 0;  // kRoleSender or kRoleReceiver
        std::string uuid;
        std::string hostname;
        std::string name;
        uint16_t port = 0;  // the endpoint's own port, sent in REGISTER
        SnapshotFn snapshot_fn;
        PacketFn packet_fn;  // every datagram the hub sends back
    };

    explicit HubReporter(NowMs now = steady_now_ms);
    ~HubReporter();
    HubReporter(const HubReporter&) = delete;
    HubReporter& operator=(const HubReporter&) = delete;

    // False (with a message on stderr) when the socket cannot be opened or the
    // hub ip is not an IPv4 literal; false without a message when running.
    bool start(Settings settings);
    // Before start, so the first DEVICES carries the list; a later call shows
    // with the next DEVICES.
    void set_devices(std::vector<EndpointDevice> devices, DeviceIndexFn device_index_fn);
    // Idempotent; returns within one 100 ms receive time-out.
    void stop();

    // REGISTER flag bit 0; the owner may store it at any time.
    std::atomic<bool> aac_available{false};

private:
    friend void hub_reporter_thread_entry(HubReporter* reporter);
    void run();
    void send_register();
    void send_status();
    void send_devices();

    NowMs now_;
    std::atomic<bool> running{false};
    std::thread thread;
    net::Socket sock = net::kInvalidSocket;
    net::Ipv4Address hub_addr{};
    uint8_t role = 0;
    std::string uuid;
    std::string hostname;
    std::string name;
    uint16_t port = 0;
    SnapshotFn snapshot_fn;
    PacketFn packet_fn;
    mutable std::mutex mutex;  // guards devices and device_index_fn
    std::vector<EndpointDevice> devices;
    DeviceIndexFn device_index_fn;
};

// The reporter thread's body.
void hub_reporter_thread_entry(HubReporter* reporter);

}  // namespace tw
