#pragma once
// DNS messages as multicast DNS uses them, on the caller's byte buffers:
// records, answer and query messages, and the bounded walks that read them.
// Nothing here does I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/mdns/dns_names.hpp"
#include "common/platform/net.hpp"

namespace tw {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr uint8_t kMdnsGroupIpv4[4] = {224, 0, 0, 251};
inline constexpr uint8_t kMdnsGroupIpv6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

inline constexpr uint32_t kDnsTypeA = 1;
inline constexpr uint32_t kDnsTypePtr = 12;
inline constexpr uint32_t kDnsTypeTxt = 16;
inline constexpr uint32_t kDnsTypeAaaa = 28;
inline constexpr uint32_t kDnsTypeSrv = 33;
inline constexpr uint32_t kDnsTypeAny = 255;  // questions only

inline constexpr uint16_t kDnsClassIn = 1;
inline constexpr uint16_t kDnsClassAny = 255;  // questions only
// In a record the cache-flush bit, in a question the unicast-response bit.
inline constexpr uint16_t kDnsClassTopBit = 0x8000;

inline constexpr size_t kDnsHeaderSize = 12;

struct MdnsRecordSrv {
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    std::string_view name;
};

struct MdnsRecordTxt {
    std::string_view key;
    std::string_view value;
};

// Only the member that `type` chooses is written.
struct MdnsRecordData {
    std::string_view ptr;               // PTR target
    MdnsRecordSrv srv;                  // SRV
    net::Ipv4Address a;                 // A: the address part is written
    std::array<uint8_t, 16> aaaa = {};  // AAAA
    MdnsRecordTxt txt;                  // TXT: one string "key=value"
};

// One resource record to write. Its texts are views the caller keeps alive.
struct MdnsRecord {
    std::string_view name;
    uint32_t type = 0;
    MdnsRecordData data;
    uint16_t rclass = 0;  // 0: the message's class
    uint32_t ttl = 0;     // 0: the message's TTL
};

struct MdnsQuery {
    uint32_t type = 0;
    std::string_view name;
};

enum class MdnsEntryType : int { question = 0, answer = 1, authority = 2, additional = 3 };

// One question or record that a reader walks, with the message it lies in.
// Offsets and lengths are within `msg`; for a question the data offset and
// length are the name's again, and the TTL is 0.
struct MdnsEntryView {
    net::Ipv4Address from;
    MdnsEntryType section = MdnsEntryType::question;
    uint16_t id = 0;  // the message's
    uint16_t rtype = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    const uint8_t* msg = nullptr;
    size_t size = 0;
    size_t name_offset = 0;
    size_t name_length = 0;
    size_t data_offset = 0;
    size_t data_length = 0;
};

// Called for each entry a reader walks; true stops the walk of this datagram.
// An empty callback only counts.
using MdnsRecordCallback = std::function<bool(const MdnsEntryView& entry)>;

// Class and TTL a record is written with inside a message of class `rclass` and TTL `ttl`.
uint16_t mdns_record_class(const MdnsRecord& record, uint16_t rclass);
uint32_t mdns_record_ttl(const MdnsRecord& record, uint32_t ttl);

// Writers return the position after what they wrote, nullptr when it did not
// fit (nothing past `capacity` is ever written), and pass nullptr through.

// One A, AAAA, PTR or SRV record with its class and TTL as they stand; a TXT
// record is left to mdns_write_txt (position returned unchanged).
uint8_t* mdns_write_record(uint8_t* buffer, size_t capacity, uint8_t* pos, const MdnsRecord& record,
                           MdnsNameTable* table);

// All TXT records of the list as one resource record, owned by the first one's
// name; the position is returned unchanged when the list holds none.
uint8_t* mdns_write_txt(uint8_t* buffer, size_t capacity, uint8_t* pos, const MdnsRecord* records, size_t count,
                        uint16_t rclass, uint32_t ttl, MdnsNameTable* table);

// A whole answer message (one answer record, then the authority and additional
// records). Returns its length, 0 when it does not fit.
size_t mdns_build_answer(uint8_t* buffer, size_t capacity, const MdnsRecord& answer, const MdnsRecord* authority,
                         size_t authority_count, const MdnsRecord* additional, size_t additional_count, uint16_t rclass,
                         uint32_t ttl);

// A whole query message whose questions all carry `qclass`. Returns its length, 0
// when there is no question or it does not fit.
size_t mdns_build_query(uint8_t* buffer, size_t capacity, const MdnsQuery* questions, size_t count, uint16_t query_id,
                        uint16_t qclass);

// A received response: questions skipped, every record handed on. A message of
// another id is dropped when `wanted_id` > 0. Returns the records walked.
size_t mdns_read_response(const net::Ipv4Address& from, const uint8_t* msg, size_t size,
                          const MdnsRecordCallback& callback, int wanted_id);

// A received query: each question, then each record, handed on. Returns the entries walked.
size_t mdns_read_query(const net::Ipv4Address& from, const uint8_t* msg, size_t size,
                       const MdnsRecordCallback& callback);

}  // namespace tw
