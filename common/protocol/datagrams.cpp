#include "common/protocol/datagrams.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/protocol/fixed_field.hpp"

namespace tw {

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get_u32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    // Each step moves the earlier bytes up by eight bits, so p[0] ends as the highest byte.
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

std::string get_text(const uint8_t* field, size_t width) {
    const void* zero = std::memchr(field, 0, width);
    // With no zero in the field the text fills it, so the length is the whole width; a plain C
    // string read would run on into the next field.
    size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : width;
    return std::string(reinterpret_cast<const char*>(field), n);
}

uint16_t encode_level(float level) {
    // The clamp below would let NaN through, because its comparisons with NaN are false, and
    // converting NaN to an integer is undefined.
    if (std::isnan(level)) return 0;
    float clamped = std::min(std::max(level, 0.0f), 1.0f);
    // In double the product is exact, so truncation never rounds up a level
    // that lies just below a step.
    return static_cast<uint16_t>(static_cast<double>(clamped) * 32767.0);
}

float decode_level(uint16_t raw) { return static_cast<float>(raw) / 32767.0f; }

uint16_t encode_index16(long long index) {
    // 0xFFFF is refused as a real index because it is the mark for no index.
    return (index >= 0 && index <= 0xFFFE) ? static_cast<uint16_t>(index) : kNoIndex16;
}

uint8_t encode_selected_index(long long index, size_t count) {
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one. Even in a list of 300, index 255 is not sent as a selection, as that value means none.
    return (index >= 0 && static_cast<unsigned long long>(index) < count && index < kNoIndex8)
               ? static_cast<uint8_t>(index)
               : kNoIndex8;
}

HeaderFields read_header(const uint8_t* d) {
    using H = layout::Header;
    HeaderFields h;
    h.magic = get_u32(d + H::magic);
    h.version = d[H::version];
    h.type = d[H::type];
    h.sample_format = d[H::sample_format];
    h.channels = d[H::channels];
    h.sample_rate = get_u32(d + H::sample_rate);
    h.sequence = get_u32(d + H::sequence);
    h.frames = get_u16(d + H::frames);
    h.payload_len = get_u16(d + H::payload_len);
    return h;
}

HeaderFields read_header(const TWPacketHeader& header) {
    // This works because the struct is packed and its fields are still in network order, byte for
    // byte the same as a datagram.
    return read_header(reinterpret_cast<const uint8_t*>(&header));
}

void write_header(uint8_t* d, const HeaderFields& h) {
    using H = layout::Header;
    put_u32(d + H::magic, kMagic);
    d[H::version] = kProtocolVersion;
    d[H::type] = h.type;
    d[H::sample_format] = h.sample_format;
    d[H::channels] = h.channels;
    put_u32(d + H::sample_rate, h.sample_rate);
    put_u32(d + H::sequence, h.sequence);
    put_u16(d + H::frames, h.frames);
    put_u16(d + H::payload_len, h.payload_len);
}

const TWPacketHeader& header_of(const uint8_t* d) {
    // Packed, so any byte address will do.
    return *reinterpret_cast<const TWPacketHeader*>(d);
}

bool payload_present(const HeaderFields& header, size_t len) {
    return uint64_t{len} >= uint64_t{kHeaderSize} + header.payload_len;
}

bool read_envelope(const uint8_t* d, size_t len, HeaderFields& out, PayloadCheck check) {
    if (len < kHeaderSize || get_u32(d + layout::Header::magic) != kMagic) return false;
    const HeaderFields h = read_header(d);
    if (check == PayloadCheck::stated_length && !payload_present(h, len)) return false;
    out = h;
    return true;
}

bool read_envelope(const uint8_t* d, size_t len, uint8_t type, HeaderFields& out, PayloadCheck check) {
    HeaderFields h;
    if (!read_envelope(d, len, h, check) || h.type != type) return false;
    out = h;
    return true;
}

bool envelope_ok(const uint8_t* d, size_t len, bool check_payload_len) {
    HeaderFields h;
    return read_envelope(d, len, h, check_payload_len ? PayloadCheck::stated_length : PayloadCheck::none);
}

size_t max_audio_samples(unsigned channels) {
    if (channels == 0) channels = 1;
    // Rounds down so that no frame is split between datagrams: 6 channels give 700 - 4 = 696
    // samples, or 116 frames. More than 700 channels give 0.
    return kMaxAudioSamples - (kMaxAudioSamples % channels);
}

size_t write_audio(uint8_t* out, uint8_t channels, uint32_t sample_rate, uint32_t sequence, const int16_t* samples,
                   size_t sample_count) {
    HeaderFields h;
    h.type = kPacketAudio;
    h.sample_format = kSampleFormatPcm16;
    h.channels = channels;
    h.sample_rate = sample_rate;
    h.sequence = sequence;
    h.frames = static_cast<uint16_t>(sample_count / (channels ? channels : 1));
    h.payload_len = static_cast<uint16_t>(2 * sample_count);
    write_header(out, h);
    // PCM stays in the byte order it was captured in (little-endian).
    std::memcpy(out + kHeaderSize, samples, 2 * sample_count);
    return kHeaderSize + 2 * sample_count;
}

std::array<uint8_t, kHeaderSize> build_subscribe(uint16_t audio_port) {
    std::array<uint8_t, kHeaderSize> d{};
    HeaderFields h;
    h.type = kPacketSubscribe;
    h.payload_len = audio_port;  // SUBSCRIBE carries the audio port in this field
    write_header(d.data(), h);
    return d;
}

std::array<uint8_t, kHeaderSize> build_subscribe_ack(uint8_t channels, uint32_t sample_rate, uint16_t slot) {
    std::array<uint8_t, kHeaderSize> d{};
    HeaderFields h;
    h.type = kPacketSubscribeAck;
    h.sample_format = kSampleFormatPcm16;
    h.channels = channels;
    h.sample_rate = sample_rate;
    // SUBSCRIBE_ACK has no payload, so the slot number travels in the frames field.
    h.frames = slot;
    write_header(d.data(), h);
    return d;
}

bool parse_subscribe(const uint8_t* d, size_t len, uint16_t& audio_port) {
    HeaderFields h;
    if (!read_envelope(d, len, kPacketSubscribe, h, PayloadCheck::none)) return false;
    audio_port = h.payload_len;
    return true;
}

bool parse_subscribe_ack_fields(const uint8_t* d, size_t len, SubscribeAckInfo& out) {
    HeaderFields h;
    if (!read_envelope(d, len, kPacketSubscribeAck, h, PayloadCheck::none)) return false;
    out = {h.channels, h.sample_rate, h.frames};  // the slot travels in the frames field
    return true;
}

namespace {

void write_hub_header(uint8_t* d, uint8_t type, size_t payload_len) {
    HeaderFields h;
    h.type = type;
    // The cast loses nothing for the messages built here: the largest payload, DEVICES with 16
    // entries, is 40 + 66 * 16 = 1096 bytes.
    h.payload_len = static_cast<uint16_t>(payload_len);
    write_header(d, h);
}

}  // namespace

std::array<uint8_t, kRegisterSize> build_register(const RegisterInfo& info) {
    std::array<uint8_t, kRegisterSize> d{};
    write_hub_header(d.data(), kPacketRegister, kRegisterPayload);
    using L = layout::Register;
    uint8_t* p = d.data() + kHeaderSize;
    p[L::role] = info.role;
    p[L::flags] = info.flags;
    put_u16(p + L::port, info.port);
    copy_fixed_field(p + L::uuid, kUuidWidth, info.uuid);
    copy_fixed_field(p + L::hostname, kHostnameWidth, info.hostname);
    copy_fixed_field(p + L::name, kNameWidth, info.name);
    return d;
}

bool parse_register(const uint8_t* p, size_t payload_len, RegisterInfo& out) {
    using L = layout::Register;
    if (payload_len < kRegisterPayload) return false;
    out.role = p[L::role];
    out.flags = p[L::flags];
    out.port = get_u16(p + L::port);
    out.uuid = get_text(p + L::uuid, kUuidWidth);
    out.hostname = get_text(p + L::hostname, kHostnameWidth);
    out.name = get_text(p + L::name, kNameWidth);
    return true;
}

std::array<uint8_t, kStatusSize> build_status(const StatusInfo& info) {
    std::array<uint8_t, kStatusSize> d{};
    write_hub_header(d.data(), kPacketStatus, kStatusPayload);
    using L = layout::Status;
    uint8_t* p = d.data() + kHeaderSize;
    copy_fixed_field(p + L::uuid, kUuidWidth, info.uuid);
    p[L::role] = info.role;
    p[L::state] = info.state;
    put_u32(p + L::sample_rate, info.sample_rate);
    p[L::channels] = info.channels;
    put_u16(p + L::current_peer_port, info.current_peer_port);
    copy_fixed_field(p + L::current_peer_ip, kIpTextWidth, info.current_peer_ip);
    put_u16(p + L::peak_l, info.peak_l);
    put_u16(p + L::peak_r, info.peak_r);
    put_u16(p + L::selected_device_index, info.selected_device_index);
    put_u16(p + L::muted, info.muted ? 1 : 0);
    put_u64(p + L::packets_rx, info.packets_rx);
    put_u64(p + L::packets_lost, info.packets_lost);
    return d;
}

bool parse_status(const uint8_t* p, size_t payload_len, StatusInfo& out) {
    using L = layout::Status;
    if (payload_len < kStatusPayload) return false;
    out.uuid = get_text(p + L::uuid, kUuidWidth);
    out.role = p[L::role];
    out.state = p[L::state];
    out.sample_rate = get_u32(p + L::sample_rate);
    out.channels = p[L::channels];
    out.current_peer_port = get_u16(p + L::current_peer_port);
    out.current_peer_ip = get_text(p + L::current_peer_ip, kIpTextWidth);
    out.peak_l = get_u16(p + L::peak_l);
    out.peak_r = get_u16(p + L::peak_r);
    out.selected_device_index = get_u16(p + L::selected_device_index);
    out.muted = (get_u16(p + L::muted) & 1) != 0;  // bit 0 only
    out.packets_rx = get_u64(p + L::packets_rx);
    out.packets_lost = get_u64(p + L::packets_lost);
    return true;
}

std::vector<uint8_t> build_assignment(const AssignmentInfo& info) {
    size_t n = std::min(info.entries.size(), kMaxRouteEntries);
    size_t payload = kAssignmentBasePayload + kRouteEntrySize * n;
    std::vector<uint8_t> d(kHeaderSize + payload, 0);
    write_hub_header(d.data(), kPacketAssignment, payload);
    using L = layout::Assignment;
    using E = layout::RouteEntry;
    uint8_t* p = d.data() + kHeaderSize;
    copy_fixed_field(p + L::uuid, kUuidWidth, info.uuid);
    p[L::count] = static_cast<uint8_t>(n);
    p[L::has_route] = info.has_route ? 1 : 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* e = p + L::entries + E::size * i;
        copy_fixed_field(e + E::ip, kIpTextWidth, info.entries[i].ip);
        put_u16(e + E::port, info.entries[i].port);
    }
    return d;
}

bool parse_assignment_head(const uint8_t* p, size_t payload_len, AssignmentHead& out) {
    using L = layout::Assignment;
    if (payload_len < kAssignmentBasePayload) return false;
    out.uuid = get_text(p + L::uuid, kUuidWidth);
    out.count = p[L::count];
    out.has_route = p[L::has_route] != 0;
    return true;
}

bool parse_route_entry(const uint8_t* p, size_t payload_len, size_t index, RouteEntryInfo& out) {
    using E = layout::RouteEntry;
    if (index >= kMaxRouteEntries || payload_len < layout::Assignment::entries + E::size * (index + 1)) return false;
    const uint8_t* e = p + layout::Assignment::entries + E::size * index;
    out = {get_text(e + E::ip, kIpTextWidth), get_u16(e + E::port)};
    return true;
}

bool parse_assignment(const uint8_t* p, size_t payload_len, AssignmentInfo& out) {
    AssignmentHead head;
    if (!parse_assignment_head(p, payload_len, head)) return false;
    const size_t n = head.count;
    // A count the entries do not back is rejected whole.
    if (n > kMaxRouteEntries || payload_len < kAssignmentBasePayload + kRouteEntrySize * n) return false;
    out.uuid = std::move(head.uuid);
    out.has_route = head.has_route;
    out.entries.assign(n, RouteEntryInfo{});
    for (size_t i = 0; i < n; ++i) parse_route_entry(p, payload_len, i, out.entries[i]);
    return true;
}

std::vector<uint8_t> build_devices(const DevicesInfo& info) {
    size_t n = std::min(info.devices.size(), kMaxDevices);
    size_t payload = kDevicesBasePayload + kDeviceEntrySize * n;
    std::vector<uint8_t> d(kHeaderSize + payload, 0);
    write_hub_header(d.data(), kPacketDevices, payload);
    using L = layout::Devices;
    using E = layout::DeviceEntry;
    uint8_t* p = d.data() + kHeaderSize;
    copy_fixed_field(p + L::uuid, kUuidWidth, info.uuid);
    p[L::count] = static_cast<uint8_t>(n);
    p[L::selected] = info.selected;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* e = p + L::entries + E::size * i;
        copy_fixed_field(e + E::name, kDeviceNameWidth, info.devices[i].name);
        e[E::channels] = info.devices[i].channels;
        e[E::is_default] = info.devices[i].is_default ? 1 : 0;
    }
    return d;
}

bool parse_devices(const uint8_t* p, size_t payload_len, DevicesInfo& out) {
    using L = layout::Devices;
    using E = layout::DeviceEntry;
    if (payload_len < kDevicesBasePayload) return false;
    size_t n = p[L::count];
    if (n > kMaxDevices || payload_len < kDevicesBasePayload + kDeviceEntrySize * n) return false;
    out.uuid = get_text(p + L::uuid, kUuidWidth);
    out.selected = p[L::selected];
    out.devices.clear();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = p + L::entries + E::size * i;
        out.devices.push_back({get_text(e + E::name, kDeviceNameWidth), e[E::channels], e[E::is_default] != 0});
    }
    return true;
}

std::array<uint8_t, kCommandSize> build_command(const CommandInfo& info) {
    std::array<uint8_t, kCommandSize> d{};
    write_hub_header(d.data(), kPacketCommand, kCommandPayload);
    using L = layout::Command;
    uint8_t* p = d.data() + kHeaderSize;
    copy_fixed_field(p + L::uuid, kUuidWidth, info.uuid);
    p[L::command] = info.command;
    put_u16(p + L::value, info.value);
    return d;
}

bool parse_command(const uint8_t* p, size_t payload_len, CommandInfo& out) {
    using L = layout::Command;
    if (payload_len < kCommandPayload) return false;
    out.uuid = get_text(p + L::uuid, kUuidWidth);
    out.command = p[L::command];
    out.value = get_u16(p + L::value);
    return true;
}

}  // namespace tw
