/*
 * Turns the programs' messages into bytes and back. A builder sizes a zeroed buffer, writes the
 * header through write_header, then puts each field at a fixed offset with the big-endian and text
 * helpers; its parser reads the same offsets. Received bytes should pass envelope_ok first, then
 * go to the parser without their header. The functions share no state, and an offset changed in a
 * builder must change in its parser too.
 */
#include "common/protocol/datagrams.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

void put_text(uint8_t* field, size_t width, std::string_view text) {
    // Text is cut to the field's width in bytes, which can split a multi-byte character. A 9-byte
    // address in a 16-byte field is followed by 7 zeros.
    size_t n = std::min(text.size(), width);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, width - n);
}

std::string get_text(const uint8_t* field, size_t width) {
    const void* zero = std::memchr(field, 0, width);
    // With no zero in the field the text fills it, so the length is the whole width; a plain C
    // string read would run on into the next field.
    size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : width;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// Compares in place without building a string. Expected text longer than the field never matches,
// even when the field holds its beginning.
bool text_field_equals(const uint8_t* field, size_t width, std::string_view expected) {
    const void* zero = std::memchr(field, 0, width);
    size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : width;
    return n == expected.size() && std::memcmp(field, expected.data(), n) == 0;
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

// Reads by byte offset, so the datagram may sit at any alignment. Nothing is checked here, neither
// the length nor the magic.
HeaderFields read_header(const uint8_t* d) {
    HeaderFields h;
    h.magic = get_u32(d);
    h.version = d[4];
    h.type = d[5];
    h.sample_format = d[6];
    h.channels = d[7];
    h.sample_rate = get_u32(d + 8);
    h.sequence = get_u32(d + 12);
    h.frames = get_u16(d + 16);
    h.payload_len = get_u16(d + 18);
    return h;
}

HeaderFields read_header(const TWPacketHeader& header) {
    // This works because the struct is packed and its fields are still in network order, byte for
    // byte the same as a datagram.
    return read_header(reinterpret_cast<const uint8_t*>(&header));
}

void write_header(uint8_t* d, const HeaderFields& h) {
    put_u32(d, kMagic);
    d[4] = kProtocolVersion;
    d[5] = h.type;
    d[6] = h.sample_format;
    d[7] = h.channels;
    put_u32(d + 8, h.sample_rate);
    put_u32(d + 12, h.sequence);
    put_u16(d + 16, h.frames);
    put_u16(d + 18, h.payload_len);
}

bool envelope_ok(const uint8_t* d, size_t len, bool check_payload_len) {
    if (len < kHeaderSize || get_u32(d) != kMagic) return false;
    // A stated payload of 104 needs at least 124 bytes; extra bytes at the end are accepted. The
    // check must be off for SUBSCRIBE, whose field holds a port: port 5000 would demand 5020 bytes
    // from a 20-byte datagram.
    return !check_payload_len || uint64_t{len} >= uint64_t{kHeaderSize} + get_u16(d + 18);
}

size_t max_audio_samples(unsigned channels) {
    if (channels == 0) channels = 1;
    // Rounds down so that no frame is split between datagrams: 6 channels give 700 - 4 = 696
    // samples, or 116 frames. More than 700 channels give 0.
    return kMaxAudioSamples - (kMaxAudioSamples % channels);
}

size_t write_audio(uint8_t* out, uint8_t channels, uint32_t sample_rate, uint32_t sequence,
                   const int16_t* samples, size_t sample_count) {
    HeaderFields h;
    h.type = kPacketAudio;
    h.sample_format = kSampleFormatPcm16;
    h.channels = channels;
    h.sample_rate = sample_rate;
    h.sequence = sequence;
    // Frames count one sample for each channel: 700 stereo samples are 350 frames and 1400 payload
    // bytes. Both fields are 16 bits wide, so callers should keep within max_audio_samples.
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
    uint8_t* p = d.data() + kHeaderSize;
    p[0] = info.role;
    p[1] = info.flags;
    put_u16(p + 2, info.port);
    // The text fields lie end to end: 4 + 36 = 40, 40 + 32 = 72, and 72 + 32 = 104, the payload
    // size.
    put_text(p + 4, kUuidWidth, info.uuid);
    put_text(p + 40, kHostnameWidth, info.hostname);
    put_text(p + 72, kNameWidth, info.name);
    return d;
}

bool parse_register(const uint8_t* p, size_t payload_len, RegisterInfo& out) {
    if (payload_len < kRegisterPayload) return false;
    out.role = p[0];
    out.flags = p[1];
    out.port = get_u16(p + 2);
    out.uuid = get_text(p + 4, kUuidWidth);
    out.hostname = get_text(p + 40, kHostnameWidth);
    out.name = get_text(p + 72, kNameWidth);
    return true;
}

// Bytes 38, 39 and 45 of the payload are not written and stay zero from the initialisation.
std::array<uint8_t, kStatusSize> build_status(const StatusInfo& info) {
    std::array<uint8_t, kStatusSize> d{};
    write_hub_header(d.data(), kPacketStatus, kStatusPayload);
    uint8_t* p = d.data() + kHeaderSize;
    put_text(p, kUuidWidth, info.uuid);
    p[36] = info.role;
    p[37] = info.state;
    put_u32(p + 40, info.sample_rate);
    p[44] = info.channels;
    put_u16(p + 46, info.current_peer_port);
    put_text(p + 48, kIpTextWidth, info.current_peer_ip);
    put_u16(p + 64, info.peak_l);
    put_u16(p + 66, info.peak_r);
    put_u16(p + 68, info.selected_device_index);
    put_u16(p + 70, info.muted ? 1 : 0);
    put_u64(p + 72, info.packets_rx);
    put_u64(p + 80, info.packets_lost);
    return d;
}

bool parse_status(const uint8_t* p, size_t payload_len, StatusInfo& out) {
    // Checked before the first read, so a short payload leaves out untouched. A longer one is
    // accepted and its extra bytes are ignored.
    if (payload_len < kStatusPayload) return false;
    out.uuid = get_text(p, kUuidWidth);
    out.role = p[36];
    out.state = p[37];
    out.sample_rate = get_u32(p + 40);
    out.channels = p[44];
    out.current_peer_port = get_u16(p + 46);
    out.current_peer_ip = get_text(p + 48, kIpTextWidth);
    out.peak_l = get_u16(p + 64);
    out.peak_r = get_u16(p + 66);
    out.selected_device_index = get_u16(p + 68);
    out.muted = (get_u16(p + 70) & 1) != 0;  // bit 0 only
    out.packets_rx = get_u64(p + 72);
    out.packets_lost = get_u64(p + 80);
    return true;
}

std::vector<uint8_t> build_assignment(const AssignmentInfo& info) {
    // Entries after the fourth are dropped, and the count byte tells how many were really written.
    // Two entries make a payload of 40 + 20 * 2 = 80 bytes.
    size_t n = std::min(info.entries.size(), kMaxRouteEntries);
    size_t payload = kAssignmentBasePayload + kRouteEntrySize * n;
    std::vector<uint8_t> d(kHeaderSize + payload, 0);
    write_hub_header(d.data(), kPacketAssignment, payload);
    uint8_t* p = d.data() + kHeaderSize;
    put_text(p, kUuidWidth, info.uuid);
    p[36] = static_cast<uint8_t>(n);
    // The route flag is sent separately from the count; neither is derived from the other.
    p[37] = info.has_route ? 1 : 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* e = p + kAssignmentBasePayload + kRouteEntrySize * i;
        put_text(e, kIpTextWidth, info.entries[i].ip);
        put_u16(e + 16, info.entries[i].port);
    }
    return d;
}

bool parse_assignment(const uint8_t* p, size_t payload_len, AssignmentInfo& out) {
    if (payload_len < kAssignmentBasePayload) return false;
    size_t n = p[36];
    // The count comes from the datagram, so it is held against both the limit and the received
    // length before out is changed. Three entries need 100 bytes.
    if (n > kMaxRouteEntries || payload_len < kAssignmentBasePayload + kRouteEntrySize * n) return false;
    out.uuid = get_text(p, kUuidWidth);
    out.has_route = p[37] != 0;
    // The caller may reuse out, so entries from an earlier parse are removed first.
    out.entries.clear();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = p + kAssignmentBasePayload + kRouteEntrySize * i;
        out.entries.push_back({get_text(e, kIpTextWidth), get_u16(e + 16)});
    }
    return true;
}

std::vector<uint8_t> build_devices(const DevicesInfo& info) {
    // Devices after the sixteenth are left out, so a selected index should refer to the shortened
    // list.
    size_t n = std::min(info.devices.size(), kMaxDevices);
    size_t payload = kDevicesBasePayload + kDeviceEntrySize * n;
    std::vector<uint8_t> d(kHeaderSize + payload, 0);
    write_hub_header(d.data(), kPacketDevices, payload);
    uint8_t* p = d.data() + kHeaderSize;
    put_text(p, kUuidWidth, info.uuid);
    p[36] = static_cast<uint8_t>(n);
    // Written as given; encode_selected_index produces the matching form, with 255 for none.
    p[37] = info.selected;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* e = p + kDevicesBasePayload + kDeviceEntrySize * i;
        put_text(e, kDeviceNameWidth, info.devices[i].name);
        // The name takes bytes 0 to 63, so these two bytes complete the 66-byte entry.
        e[64] = info.devices[i].channels;
        e[65] = info.devices[i].is_default ? 1 : 0;
    }
    return d;
}

bool parse_devices(const uint8_t* p, size_t payload_len, DevicesInfo& out) {
    if (payload_len < kDevicesBasePayload) return false;
    size_t n = p[36];
    // The same double check as for routes: 2 devices need 40 + 132 = 172 bytes, and a count of 17
    // is refused whatever the length.
    if (n > kMaxDevices || payload_len < kDevicesBasePayload + kDeviceEntrySize * n) return false;
    out.uuid = get_text(p, kUuidWidth);
    out.selected = p[37];
    out.devices.clear();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = p + kDevicesBasePayload + kDeviceEntrySize * i;
        out.devices.push_back({get_text(e, kDeviceNameWidth), e[64], e[65] != 0});
    }
    return true;
}

std::array<uint8_t, kCommandSize> build_command(const CommandInfo& info) {
    std::array<uint8_t, kCommandSize> d{};
    write_hub_header(d.data(), kPacketCommand, kCommandPayload);
    uint8_t* p = d.data() + kHeaderSize;
    put_text(p, kUuidWidth, info.uuid);
    p[36] = info.command;
    // Byte 37 is skipped and stays zero, which puts the value at an even offset.
    put_u16(p + 38, info.value);
    return d;
}

bool parse_command(const uint8_t* p, size_t payload_len, CommandInfo& out) {
    if (payload_len < kCommandPayload) return false;
    out.uuid = get_text(p, kUuidWidth);
    // The code is passed on unchecked, so the caller must handle values outside CommandCode.
    out.command = p[36];
    out.value = get_u16(p + 38);
    return true;
}

}  // namespace tw
