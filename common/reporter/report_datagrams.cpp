/*
 * Turns an owner's snapshot and device list into the bytes of STATUS and DEVICES, and decides
 * which incoming datagrams count as the hub's. Peaks and device indexes are put into their wire
 * encodings here, while the byte layout is left to the protocol builders.
 */
#include "common/reporter/report_datagrams.hpp"

#include <algorithm>

namespace tw {

std::array<uint8_t, kStatusSize> build_report_status(const std::string& uuid, const HubStatusSnapshot& snapshot,
                                                     int device_index) {
    StatusInfo s;
    s.uuid = uuid;
    s.role = snapshot.role;
    s.state = snapshot.state;
    s.sample_rate = snapshot.sample_rate;
    s.channels = snapshot.channels;
    s.current_peer_port = snapshot.current_peer_port;
    s.current_peer_ip = snapshot.current_peer_ip;
    s.peak_l = encode_level(snapshot.peak_l);
    s.peak_r = encode_level(snapshot.peak_r);
    s.selected_device_index = encode_index16(device_index);
    s.muted = snapshot.muted;
    s.packets_rx = snapshot.packets_rx;
    s.packets_lost = snapshot.packets_lost;
    return build_status(s);
}

std::vector<uint8_t> build_report_devices(const std::string& uuid, const std::vector<EndpointDevice>& devices,
                                          int device_index) {
    if (devices.empty()) return {};
    DevicesInfo d;
    d.uuid = uuid;
    // The index is encoded against this cut count, not the full list: with 20 devices n is 16, so
    // an index of 17 points at no entry that is sent.
    size_t n = std::min(devices.size(), kMaxDevices);
    for (size_t i = 0; i < n; ++i) d.devices.push_back({devices[i].name, devices[i].channels, devices[i].is_default});
    d.selected = encode_selected_index(device_index, n);
    return build_devices(d);
}

bool accept_hub_datagram(const net::Ipv4Address& from, const net::Ipv4Address& hub, const uint8_t* datagram,
                         size_t len) {
    return from == hub && envelope_ok(datagram, len);
}

}  // namespace tw
