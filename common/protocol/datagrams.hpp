#pragma once
// The datagrams that the three programs exchange (everything but mDNS): one
// 20-byte header, then a payload laid out by the header's type. Multi-byte
// fields are big-endian; AUDIO's PCM payload is little-endian as captured.
// Builders fill zeroed buffers; parsers take a payload that already passed the
// envelope check and never read past the length they are given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/datagram_layout.hpp"

namespace tw {

inline constexpr uint32_t kMagic = 0x5457484C;  // "TWHL"
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr uint8_t kSampleFormatPcm16 = 1;

enum PacketType : uint8_t {
    kPacketAudio = 1,
    kPacketSubscribe = 2,
    kPacketSubscribeAck = 3,
    kPacketRegister = 0x10,
    kPacketStatus = 0x11,
    kPacketAssignment = 0x12,
    kPacketDevices = 0x14,
    kPacketCommand = 0x15,
};

enum Role : uint8_t { kRoleSender = 0, kRoleReceiver = 1 };
// STATUS state codes. Senders and receivers send idle and streaming; the hub
// names the others too, and keeps any other value as sent.
enum EndpointState : uint8_t { kStateIdle = 0, kStateConnecting = 1, kStateStreaming = 2, kStateError = 3 };
enum CommandCode : uint8_t { kCommandSelectDevice = 1, kCommandMute = 2 };

inline constexpr size_t kHeaderSize = layout::Header::size;
inline constexpr size_t kRegisterPayload = layout::Register::size;
inline constexpr size_t kRegisterSize = kHeaderSize + kRegisterPayload;  // 124
inline constexpr size_t kStatusPayload = layout::Status::size;
inline constexpr size_t kStatusSize = kHeaderSize + kStatusPayload;  // 108
inline constexpr size_t kAssignmentBasePayload = layout::Assignment::entries;
inline constexpr size_t kRouteEntrySize = layout::RouteEntry::size;
inline constexpr size_t kMaxRouteEntries = 4;
inline constexpr size_t kDevicesBasePayload = layout::Devices::entries;
inline constexpr size_t kDeviceEntrySize = layout::DeviceEntry::size;
inline constexpr size_t kMaxDevices = 16;
inline constexpr size_t kCommandPayload = layout::Command::size;
inline constexpr size_t kCommandSize = kHeaderSize + kCommandPayload;  // 60
inline constexpr size_t kMaxAudioSamples = 700;
inline constexpr size_t kMaxAudioDatagram = kHeaderSize + 2 * kMaxAudioSamples;  // 1420

inline constexpr uint16_t kNoIndex16 = 0xFFFF;
inline constexpr uint8_t kNoIndex8 = 255;

#pragma pack(push, 1)
// The header exactly as it travels: multi-byte fields stay in network order.
struct TWPacketHeader {
    uint32_t magic;
    uint8_t version;
    uint8_t type;
    uint8_t sample_format;
    uint8_t channels;
    uint32_t sample_rate;
    uint32_t sequence;
    uint16_t frames;
    uint16_t payload_len;
};
#pragma pack(pop)
static_assert(sizeof(TWPacketHeader) == kHeaderSize);
static_assert(offsetof(TWPacketHeader, type) == layout::Header::type);
static_assert(offsetof(TWPacketHeader, sample_rate) == layout::Header::sample_rate);
static_assert(offsetof(TWPacketHeader, payload_len) == layout::Header::payload_len);

// Big-endian field access on byte buffers.
void put_u16(uint8_t* p, uint16_t v);
void put_u32(uint8_t* p, uint32_t v);
void put_u64(uint8_t* p, uint64_t v);
uint16_t get_u16(const uint8_t* p);
uint32_t get_u32(const uint8_t* p);
uint64_t get_u64(const uint8_t* p);

// Reads a fixed-width text field (written with `copy_fixed_field`): up to the
// first zero byte, or all `width` bytes when the text filled the field.
std::string get_text(const uint8_t* field, size_t width);

// Levels: clamp to 0..1, times 32767, truncated; back by dividing. NaN gives 0.
uint16_t encode_level(float level);
float decode_level(uint16_t raw);
// A 16-bit index: 0..0xFFFE as is, anything else (negative included) 0xFFFF.
uint16_t encode_index16(long long index);
// DEVICES `selected`: 0..count-1 as is, anything else 255.
uint8_t encode_selected_index(long long index, size_t count);

// Header fields converted to host order.
struct HeaderFields {
    uint32_t magic = 0;
    uint8_t version = 0;
    uint8_t type = 0;
    uint8_t sample_format = 0;
    uint8_t channels = 0;
    uint32_t sample_rate = 0;
    uint32_t sequence = 0;
    uint16_t frames = 0;
    uint16_t payload_len = 0;
};
HeaderFields read_header(const uint8_t* datagram);  // needs 20 bytes
HeaderFields read_header(const TWPacketHeader& header);
void write_header(uint8_t* datagram, const HeaderFields& fields);  // sets magic and version itself
// The received header where it lies, its payload right behind it, for the
// handlers that take a TWPacketHeader.
const TWPacketHeader& header_of(const uint8_t* datagram);  // needs 20 bytes

// The envelope check that every reader makes before it trusts a datagram:
// (1) at least 20 bytes, (2) the magic, and (3) the stated payload inside what
// was received. SUBSCRIBE carries a port in payload_len, and AUDIO is counted
// before its payload is looked at: those readers skip rule 3 here.
enum class PayloadCheck : uint8_t { stated_length, none };
// On success `out` holds the header in host order; the payload starts at
// datagram + kHeaderSize.
bool read_envelope(const uint8_t* datagram, size_t len, HeaderFields& out,
                   PayloadCheck check = PayloadCheck::stated_length);
// The same, for a reader that takes one type only.
bool read_envelope(const uint8_t* datagram, size_t len, uint8_t type, HeaderFields& out,
                   PayloadCheck check = PayloadCheck::stated_length);
// Rule 3 alone, compared without overflow.
bool payload_present(const HeaderFields& header, size_t len);
// The rules alone, for readers that look at nothing else yet.
bool envelope_ok(const uint8_t* datagram, size_t len, bool check_payload_len = true);

// AUDIO -----------------------------------------------------------------------
// Samples per datagram for a channel count: 700 less 700 mod channels (0 counts as 1).
size_t max_audio_samples(unsigned channels);
// Writes header and `samples` (whole frames) into out (>= 20 + 2 * samples bytes);
// returns the datagram size.
size_t write_audio(uint8_t* out, uint8_t channels, uint32_t sample_rate, uint32_t sequence, const int16_t* samples,
                   size_t sample_count);

// SUBSCRIBE / SUBSCRIBE_ACK (header only) ---------------------------------------
std::array<uint8_t, kHeaderSize> build_subscribe(uint16_t audio_port);
std::array<uint8_t, kHeaderSize> build_subscribe_ack(uint8_t channels, uint32_t sample_rate, uint16_t slot);
// A SUBSCRIBE (rules 1 and 2) and the audio port it asks for.
bool parse_subscribe(const uint8_t* datagram, size_t len, uint16_t& audio_port);
// A SUBSCRIBE_ACK (rules 1 and 2) and its fields as they came.
struct SubscribeAckInfo {
    uint8_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t slot = 0;
};
bool parse_subscribe_ack_fields(const uint8_t* datagram, size_t len, SubscribeAckInfo& out);

// REGISTER ----------------------------------------------------------------------
struct RegisterInfo {
    uint8_t role = 0;
    uint8_t flags = 0;  // bit 0: AAC stream served on port + 1000
    uint16_t port = 0;
    std::string uuid;
    std::string hostname;
    std::string name;
};
inline constexpr uint8_t kRegisterFlagAac = 0x01;
std::array<uint8_t, kRegisterSize> build_register(const RegisterInfo& info);
bool parse_register(const uint8_t* payload, size_t payload_len, RegisterInfo& out);

// STATUS ------------------------------------------------------------------------
struct StatusInfo {
    std::string uuid;
    uint8_t role = 0;
    uint8_t state = kStateIdle;  // an EndpointState, or any other value as sent
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    uint16_t current_peer_port = 0;
    std::string current_peer_ip;
    uint16_t peak_l = 0;  // encoded levels
    uint16_t peak_r = 0;
    uint16_t selected_device_index = kNoIndex16;
    bool muted = false;
    uint64_t packets_rx = 0;
    uint64_t packets_lost = 0;
};
std::array<uint8_t, kStatusSize> build_status(const StatusInfo& info);
bool parse_status(const uint8_t* payload, size_t payload_len, StatusInfo& out);

// ASSIGNMENT --------------------------------------------------------------------
struct RouteEntryInfo {
    std::string ip;
    uint16_t port = 0;
};
struct AssignmentInfo {
    std::string uuid;
    bool has_route = false;
    std::vector<RouteEntryInfo> entries;  // at most 4, primary first
};
std::vector<uint8_t> build_assignment(const AssignmentInfo& info);
// Needs payload_len >= 40, count <= 4 and payload_len >= 40 + 20 * count.
bool parse_assignment(const uint8_t* payload, size_t payload_len, AssignmentInfo& out);
// The two steps of parse_assignment, for a reader with rules of its own: the
// fixed part (needs payload_len >= 40; `count` unchecked), and entry i when
// its bytes lie inside the payload.
struct AssignmentHead {
    std::string uuid;
    uint8_t count = 0;
    bool has_route = false;
};
bool parse_assignment_head(const uint8_t* payload, size_t payload_len, AssignmentHead& out);
bool parse_route_entry(const uint8_t* payload, size_t payload_len, size_t index, RouteEntryInfo& out);

// DEVICES -----------------------------------------------------------------------
struct DeviceEntryInfo {
    std::string name;
    uint8_t channels = 0;
    bool is_default = false;
};
struct DevicesInfo {
    std::string uuid;
    uint8_t selected = kNoIndex8;
    std::vector<DeviceEntryInfo> devices;  // 1 to 16
};
std::vector<uint8_t> build_devices(const DevicesInfo& info);
// Needs payload_len >= 40, count <= 16 and payload_len >= 40 + 66 * count.
bool parse_devices(const uint8_t* payload, size_t payload_len, DevicesInfo& out);

// COMMAND -----------------------------------------------------------------------
struct CommandInfo {
    std::string uuid;
    uint8_t command = 0;
    uint16_t value = 0;
};
std::array<uint8_t, kCommandSize> build_command(const CommandInfo& info);
bool parse_command(const uint8_t* payload, size_t payload_len, CommandInfo& out);

}  // namespace tw
