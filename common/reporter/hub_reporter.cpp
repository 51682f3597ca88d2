#include "common/reporter/hub_reporter.hpp"

#include <cstdio>

#include "common/protocol/udp_socket.hpp"
#include "common/reporter/report_datagrams.hpp"
#include "common/text/terminal_text.hpp"

namespace tw {
namespace {

// Limits one wait for a datagram, so that the loop regularly gets to its due reports and notices
// stop().
constexpr int kReceiveTimeoutMs = 100;
constexpr size_t kReceiveBuffer = 2048;

}  // namespace

HubReporter::HubReporter(NowMs now) : now_(std::move(now)) {}

HubReporter::~HubReporter() { stop(); }

bool HubReporter::start(Settings settings) {
    if (running.load()) return false;
    // An ephemeral port needs no address reuse; here reuse would let another
    // socket bind the same port and take the hub's replies.
    if (!bind_udp_socket(sock, 0)) {
        std::fprintf(stderr, "hub_reporter: socket open failed\n");
        return false;
    }
    net::set_recv_timeout_ms(sock, kReceiveTimeoutMs);
    uint32_t ip_be = 0;
    if (!net::parse_ipv4(settings.hub_ip, ip_be)) {
        std::fprintf(stderr, "hub_reporter: bad hub IP '%s'\n", terminal_safe(settings.hub_ip).c_str());
        net::close_socket(sock);
        return false;
    }
    hub_addr = net::make_address(ip_be, settings.hub_port);
    role = settings.role;
    uuid = std::move(settings.uuid);
    hostname = std::move(settings.hostname);
    name = std::move(settings.name);
    port = settings.port;
    snapshot_fn = std::move(settings.snapshot_fn);
    packet_fn = std::move(settings.packet_fn);
    running.store(true);
    thread = std::thread(hub_reporter_thread_entry, this);
    return true;
}

void HubReporter::set_devices(std::vector<EndpointDevice> list, DeviceIndexFn index_fn) {
    // The list and its index function change under one lock, so a report never pairs a new list
    // with an old function.
    std::lock_guard<std::mutex> lock(mutex);
    devices = std::move(list);
    device_index_fn = std::move(index_fn);
}

void HubReporter::stop() {
    running.store(false);
    // The thread still uses the socket until it is joined, so closing comes after. Because of the
    // join, stop() must not be called from a callback on that thread.
    if (thread.joinable()) thread.join();
    net::close_socket(sock);
}

void hub_reporter_thread_entry(HubReporter* reporter) { reporter->run(); }

void HubReporter::run() {
    send_register();
    send_devices();
    ReportSchedule schedule;
    schedule.started(now_());
    uint8_t buf[kReceiveBuffer];
    while (running.load()) {
        net::RecvResult r = net::recv_datagram(sock, buf, sizeof buf);
        if (r.status == net::RecvStatus::ok && packet_fn && accept_hub_datagram(r.from, hub_addr, buf, r.size)) {
            packet_fn(header_of(buf), buf + kHeaderSize, read_header(buf).payload_len);
        }
        int64_t now = now_();
        if (schedule.status_due(now)) {
            send_status();
            schedule.last_status_ms = now;
        }
        if (schedule.register_due(now)) {
            send_register();
            send_devices();
            schedule.last_register_ms = now;
        }
    }
}

void HubReporter::send_register() {
    RegisterInfo info;
    info.role = role;
    // Read anew for each REGISTER, so a change in availability reaches the hub with the next one.
    info.flags = aac_available.load() ? kRegisterFlagAac : 0;
    info.port = port;
    info.uuid = uuid;
    info.hostname = hostname;
    info.name = name;
    auto d = build_register(info);
    net::send_datagram(sock, d.data(), d.size(), hub_addr);
}

void HubReporter::send_status() {
    if (!snapshot_fn) return;
    HubStatusSnapshot snapshot = snapshot_fn();
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Called with the mutex held, so this function must not call set_devices(), which would
        // lock it again. The snapshot above is taken outside the lock.
        if (device_index_fn) index = device_index_fn();
    }
    auto d = build_report_status(uuid, snapshot, index);
    net::send_datagram(sock, d.data(), d.size(), hub_addr);
}

void HubReporter::send_devices() {
    std::vector<EndpointDevice> copy;
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With no devices set, no DEVICES datagram is sent at all.
        if (devices.empty()) return;
        // Copied so that building and sending happen without holding up set_devices().
        copy = devices;
        if (device_index_fn) index = device_index_fn();
    }
    auto d = build_report_devices(uuid, copy, index);
    net::send_datagram(sock, d.data(), d.size(), hub_addr);
}

}  // namespace tw
