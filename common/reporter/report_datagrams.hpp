#pragma once
// The reporter's datagrams and rules, without sockets or threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/net.hpp"
#include "common/protocol/datagrams.hpp"
#include "common/protocol/endpoint_device.hpp"
#include "common/reporter/hub_status_snapshot.hpp"

namespace tw {

// STATUS from a snapshot and the device-index provider's answer (-1 for none).
std::array<uint8_t, kStatusSize> build_report_status(const std::string& uuid, const HubStatusSnapshot& snapshot,
                                                     int device_index);

// DEVICES for the first 16 devices; empty when there is no device.
std::vector<uint8_t> build_report_devices(const std::string& uuid, const std::vector<EndpointDevice>& devices,
                                          int device_index);

// A datagram is the hub's only when it comes from the hub's own address and
// port: anyone else who learnt a UUID could otherwise steer the endpoint. Then
// the envelope must hold (length, magic, stated payload present).
bool accept_hub_datagram(const net::Ipv4Address& from, const net::Ipv4Address& hub, const uint8_t* datagram,
                         size_t len);

// When STATUS and the periodic REGISTER with DEVICES are due.
struct ReportSchedule {
    static constexpr int64_t kStatusMs = 500;
    static constexpr int64_t kRegisterMs = 30000;

    int64_t last_status_ms = 0;
    int64_t last_register_ms = 0;

    void started(int64_t now) { last_status_ms = last_register_ms = now; }
    bool status_due(int64_t now) const { return now - last_status_ms >= kStatusMs; }
    bool register_due(int64_t now) const { return now - last_register_ms >= kRegisterMs; }
};

}  // namespace tw
