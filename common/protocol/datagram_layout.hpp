#pragma once
// Where each field of each datagram lies: the one description of the wire
// layout, used by the builders and the parsers alike. Header offsets count from
// the datagram's first byte, all others from the payload's (the byte behind the
// header). Bytes no field names are zero.
#include <cstddef>

namespace tw {

// Widths of the fixed-width text fields.
inline constexpr size_t kUuidWidth = 36;
inline constexpr size_t kHostnameWidth = 32;
inline constexpr size_t kNameWidth = 32;
inline constexpr size_t kIpTextWidth = 16;
inline constexpr size_t kDeviceNameWidth = 64;

namespace layout {

// TWPacketHeader.
struct Header {
    static constexpr size_t magic = 0;
    static constexpr size_t version = 4;
    static constexpr size_t type = 5;
    static constexpr size_t sample_format = 6;
    static constexpr size_t channels = 7;
    static constexpr size_t sample_rate = 8;
    static constexpr size_t sequence = 12;
    static constexpr size_t frames = 16;       // the receiver's slot in SUBSCRIBE_ACK
    static constexpr size_t payload_len = 18;  // the audio port in SUBSCRIBE
    static constexpr size_t size = 20;
};

struct Register {
    static constexpr size_t role = 0;
    static constexpr size_t flags = 1;
    static constexpr size_t port = 2;
    static constexpr size_t uuid = 4;
    static constexpr size_t hostname = uuid + kUuidWidth;      // 40
    static constexpr size_t name = hostname + kHostnameWidth;  // 72
    static constexpr size_t size = name + kNameWidth;          // 104
};

struct Status {
    static constexpr size_t uuid = 0;
    static constexpr size_t role = 36;
    static constexpr size_t state = 37;
    static constexpr size_t sample_rate = 40;
    static constexpr size_t channels = 44;
    static constexpr size_t current_peer_port = 46;
    static constexpr size_t current_peer_ip = 48;
    static constexpr size_t peak_l = current_peer_ip + kIpTextWidth;  // 64
    static constexpr size_t peak_r = 66;
    static constexpr size_t selected_device_index = 68;
    static constexpr size_t muted = 70;
    static constexpr size_t packets_rx = 72;
    static constexpr size_t packets_lost = 80;
    static constexpr size_t size = 88;
};

// ASSIGNMENT: a fixed part, then `count` RouteEntry records.
struct Assignment {
    static constexpr size_t uuid = 0;
    static constexpr size_t count = 36;
    static constexpr size_t has_route = 37;
    static constexpr size_t entries = 40;
};

// One candidate sender of an ASSIGNMENT.
struct RouteEntry {
    static constexpr size_t ip = 0;
    static constexpr size_t port = ip + kIpTextWidth;  // 16
    static constexpr size_t size = 20;
};

// DEVICES: a fixed part, then `count` DeviceEntry records.
struct Devices {
    static constexpr size_t uuid = 0;
    static constexpr size_t count = 36;
    static constexpr size_t selected = 37;
    static constexpr size_t entries = 40;
};

struct DeviceEntry {
    static constexpr size_t name = 0;
    static constexpr size_t channels = name + kDeviceNameWidth;  // 64
    static constexpr size_t is_default = 65;
    static constexpr size_t size = 66;
};

struct Command {
    static constexpr size_t uuid = 0;
    static constexpr size_t command = 36;
    static constexpr size_t value = 38;
    static constexpr size_t size = 40;
};

// The UUID fills the bytes before the next field everywhere it leads.
static_assert(Status::role == Status::uuid + kUuidWidth);
static_assert(Assignment::count == Assignment::uuid + kUuidWidth);
static_assert(Devices::count == Devices::uuid + kUuidWidth);
static_assert(Command::command == Command::uuid + kUuidWidth);
static_assert(Status::packets_lost + 8 == Status::size);

}  // namespace layout
}  // namespace tw
