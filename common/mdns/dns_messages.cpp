#include "common/mdns/dns_messages.hpp"

#include <cstring>

namespace tw {
namespace {

constexpr uint16_t kAnswerFlags = 0x8400;  // response, authoritative
constexpr uint16_t kRecordClassMask = 0x8001;
constexpr size_t kRecordFixedSize = 10;  // type, class, TTL, data length
constexpr size_t kMaxTxtString = 255;
constexpr std::string_view kServiceEnumeration = "_services._dns-sd._udp.local";

// High byte first whatever the host's byte order: 0x1234 is stored as 0x12, 0x34.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t* p) { return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2); }

// pos must lie inside the buffer or exactly at its end; beyond that the unsigned result would wrap
// to a huge number and the room checks would pass.
size_t room(const uint8_t* buffer, size_t capacity, const uint8_t* pos) {
    return static_cast<size_t>(buffer + capacity - pos);
}

// Type, class and TTL, with the data length left 0 until the data is written.
uint8_t* write_record_head(uint8_t* buffer, size_t capacity, uint8_t* pos, uint32_t type, uint16_t rclass,
                           uint32_t ttl) {
    // Accepts the null of a failed name write, so callers need only one check, after this call.
    if (!pos || room(buffer, capacity, pos) < kRecordFixedSize) return nullptr;
    put16(pos, static_cast<uint16_t>(type));
    put16(pos + 2, rclass);
    put32(pos + 4, ttl);
    put16(pos + 8, 0);
    return pos + kRecordFixedSize;
}

// Fills in the length field, the two bytes just before data_start, once the data is written,
// because the written size of a name is not known beforehand. A null pos is passed on.
uint8_t* finish_data(uint8_t* data_start, uint8_t* pos) {
    if (!pos) return nullptr;
    const size_t len = static_cast<size_t>(pos - data_start);
    if (len > 0xFFFF) return nullptr;
    put16(data_start - 2, static_cast<uint16_t>(len));
    return pos;
}

struct Header {
    uint16_t id, flags;
    uint16_t counts[4];  // questions, answers, authority, additional
};

// Reads 12 bytes without a check of its own; both callers compare the size with kDnsHeaderSize
// first.
Header read_header(const uint8_t* msg) {
    Header h{};
    h.id = get16(msg);
    h.flags = get16(msg + 2);
    for (int i = 0; i < 4; ++i) h.counts[i] = get16(msg + 4 + 2 * i);
    return h;
}

// Must agree with what mdns_build_answer writes: one record for each entry that is not TXT, and a
// single one for all TXT entries together. One SRV, one A and three TXT entries give 3.
uint16_t count_for_section(const MdnsRecord* records, size_t count) {
    size_t n = 0;
    bool txt = false;
    for (size_t i = 0; i < count; ++i) {
        if (records[i].type == kDnsTypeTxt) {
            txt = true;
        } else {
            ++n;
        }
    }
    return static_cast<uint16_t>(n + (txt ? 1 : 0));
}

size_t parse_records(const net::Ipv4Address& from, const uint8_t* msg, size_t size, size_t& offset,
                     MdnsEntryType section, uint16_t msg_id, size_t count, const MdnsRecordCallback& callback,
                     bool& stopped) {
    size_t counted = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t name_offset = offset;
        if (!mdns_skip_name(msg, size, offset)) break;
        const size_t name_length = offset - name_offset;
        if (size - offset < kRecordFixedSize) break;
        const uint16_t type = get16(msg + offset);
        const uint16_t rclass = get16(msg + offset + 2);
        const uint32_t ttl = get32(msg + offset + 4);
        const size_t data_length = get16(msg + offset + 8);
        offset += kRecordFixedSize;
        const size_t data_offset = offset;
        if (data_length <= size - data_offset) {
            ++counted;
            if (callback && callback({from, section, msg_id, type, rclass, ttl, msg, size, name_offset, name_length,
                                      data_offset, data_length})) {
                offset += data_length;
                stopped = true;
                break;
            }
        }
        // Past the data by its declared length even when that runs off the end,
        // so that the next record's name walk ends the walk.
        offset += data_length;
    }
    return counted;
}

// The record sections in order; stops at the first one that was cut short.
size_t parse_record_sections(const net::Ipv4Address& from, const uint8_t* msg, size_t size, size_t& offset,
                             const Header& h, const MdnsRecordCallback& callback) {
    size_t total = 0;
    const MdnsEntryType sections[3] = {MdnsEntryType::answer, MdnsEntryType::authority, MdnsEntryType::additional};
    for (int s = 0; s < 3; ++s) {
        bool stopped = false;
        const size_t n = parse_records(from, msg, size, offset, sections[s], h.id, h.counts[s + 1], callback, stopped);
        total += n;
        if (stopped || n < h.counts[s + 1]) break;
    }
    return total;
}

}  // namespace

// The record's own class wins unless it is 0. PTR records lose the top bit, which tells receivers
// to drop other cached records of that name and type: several hosts may share one PTR name, and
// each must leave the others' entries alone.
uint16_t mdns_record_class(const MdnsRecord& record, uint16_t rclass) {
    uint16_t c = record.rclass ? record.rclass : rclass;
    c &= kRecordClassMask;
    if (record.type == kDnsTypePtr) c &= static_cast<uint16_t>(~kDnsClassTopBit);
    return c;
}

// A ttl of 0 overrides the record's own, so that a message withdrawing records does so for all of
// them. Otherwise the record's own value wins if set: 60 with ttl 120 gives 60, and 0 with ttl 120
// gives 120.
uint32_t mdns_record_ttl(const MdnsRecord& record, uint32_t ttl) { return (record.ttl && ttl) ? record.ttl : ttl; }

uint8_t* mdns_write_record(uint8_t* buffer, size_t capacity, uint8_t* pos, const MdnsRecord& record,
                           MdnsNameTable* table) {
    // TXT entries are left to mdns_write_txt, which joins them into one record. Returning pos
    // unchanged lets a caller run this over a mixed array, and a null from an earlier failure
    // stays null.
    if (!pos || record.type == kDnsTypeTxt) return pos;
    pos = mdns_write_name(buffer, capacity, pos, record.name, table);
    pos = write_record_head(buffer, capacity, pos, record.type, record.rclass, record.ttl);
    if (!pos) return nullptr;
    uint8_t* const data_start = pos;
    switch (record.type) {
        case kDnsTypeA:
            if (room(buffer, capacity, pos) < 4) return nullptr;
            std::memcpy(pos, &record.data.a.ip_be, 4);
            pos += 4;
            break;
        case kDnsTypeAaaa:
            if (room(buffer, capacity, pos) < 16) return nullptr;
            std::memcpy(pos, record.data.aaaa.data(), 16);
            pos += 16;
            break;
        case kDnsTypeSrv:
            // Six bytes for the three numbers and at least one for the name, since even the root
            // name takes a zero byte.
            if (room(buffer, capacity, pos) < 7) return nullptr;
            put16(pos, record.data.srv.priority);
            put16(pos + 2, record.data.srv.weight);
            put16(pos + 4, record.data.srv.port);
            pos = mdns_write_name(buffer, capacity, pos + 6, record.data.srv.name, table);
            break;
        case kDnsTypePtr:
            pos = mdns_write_name(buffer, capacity, pos, record.data.ptr, table);
            break;
        // Other types become a record with empty data.
        default:
            break;
    }
    return finish_data(data_start, pos);
}

// Joins all TXT entries of the array into one record, each as a length byte and key=value, under
// the name, class and TTL of the first. The names of later TXT entries are not looked at. An array
// without TXT entries leaves pos as it was.
uint8_t* mdns_write_txt(uint8_t* buffer, size_t capacity, uint8_t* pos, const MdnsRecord* records, size_t count,
                        uint16_t rclass, uint32_t ttl, MdnsNameTable* table) {
    if (!pos) return nullptr;
    const MdnsRecord* first = nullptr;
    for (size_t i = 0; i < count && !first; ++i) {
        if (records[i].type == kDnsTypeTxt) first = &records[i];
    }
    if (!first) return pos;
    pos = mdns_write_name(buffer, capacity, pos, first->name, table);
    pos = write_record_head(buffer, capacity, pos, kDnsTypeTxt, mdns_record_class(*first, rclass),
                            mdns_record_ttl(*first, ttl));
    if (!pos) return nullptr;
    uint8_t* const data_start = pos;
    for (size_t i = 0; i < count; ++i) {
        const MdnsRecord& r = records[i];
        if (r.type != kDnsTypeTxt) continue;
        // The 1 is for '='. Key "v" with value "12" gives 4 and takes 5 bytes with the length
        // byte, so the room must be greater than len, not just equal to it.
        const size_t len = r.data.txt.key.size() + 1 + r.data.txt.value.size();
        // One length byte: a longer string cannot be written and fails the message.
        if (len > kMaxTxtString || room(buffer, capacity, pos) <= len) return nullptr;
        *pos++ = static_cast<uint8_t>(len);
        std::memcpy(pos, r.data.txt.key.data(), r.data.txt.key.size());
        pos += r.data.txt.key.size();
        *pos++ = '=';
        // An empty string_view may hold a null pointer, which memcpy must not be given even for 0
        // bytes.
        if (!r.data.txt.value.empty()) std::memcpy(pos, r.data.txt.value.data(), r.data.txt.value.size());
        pos += r.data.txt.value.size();
    }
    return finish_data(data_start, pos);
}

size_t mdns_build_answer(uint8_t* buffer, size_t capacity, const MdnsRecord& answer, const MdnsRecord* authority,
                         size_t authority_count, const MdnsRecord* additional, size_t additional_count, uint16_t rclass,
                         uint32_t ttl) {
    if (!buffer || capacity < 48) return 0;
    put16(buffer, 0);
    put16(buffer + 2, kAnswerFlags);
    put16(buffer + 4, 0);
    put16(buffer + 6, 1);
    put16(buffer + 8, count_for_section(authority, authority_count));
    put16(buffer + 10, count_for_section(additional, additional_count));
    MdnsNameTable table{};
    auto write_one = [&](uint8_t* pos, const MdnsRecord& r) {
        MdnsRecord applied = r;
        applied.rclass = mdns_record_class(r, rclass);
        applied.ttl = mdns_record_ttl(r, ttl);
        return mdns_write_record(buffer, capacity, pos, applied, &table);
    };
    uint8_t* pos = buffer + kDnsHeaderSize;
    if (answer.type == kDnsTypeTxt) {
        pos = mdns_write_txt(buffer, capacity, pos, &answer, 1, rclass, ttl, &table);
    } else {
        pos = write_one(pos, answer);
    }
    const struct {
        const MdnsRecord* records;
        size_t count;
    } sections[2] = {{authority, authority_count}, {additional, additional_count}};
    for (const auto& s : sections) {
        for (size_t i = 0; i < s.count; ++i) pos = write_one(pos, s.records[i]);
        pos = mdns_write_txt(buffer, capacity, pos, s.records, s.count, rclass, ttl, &table);
    }
    return pos ? static_cast<size_t>(pos - buffer) : 0;
}

size_t mdns_build_query(uint8_t* buffer, size_t capacity, const MdnsQuery* questions, size_t count, uint16_t query_id,
                        uint16_t qclass) {
    if (!buffer || count == 0 || count > 0xFFFF || capacity < kDnsHeaderSize + 6 * count) return 0;
    put16(buffer, query_id);
    put16(buffer + 2, 0);
    put16(buffer + 4, static_cast<uint16_t>(count));
    put16(buffer + 6, 0);
    put16(buffer + 8, 0);
    put16(buffer + 10, 0);
    uint8_t* pos = buffer + kDnsHeaderSize;
    for (size_t i = 0; i < count; ++i) {
        pos = mdns_write_name(buffer, capacity, pos, questions[i].name, nullptr);
        if (!pos || room(buffer, capacity, pos) < 4) return 0;
        put16(pos, static_cast<uint16_t>(questions[i].type));
        put16(pos + 2, qclass);
        pos += 4;
    }
    return static_cast<size_t>(pos - buffer);
}

size_t mdns_read_response(const net::Ipv4Address& from, const uint8_t* msg, size_t size,
                          const MdnsRecordCallback& callback, int wanted_id) {
    if (!msg || size < kDnsHeaderSize) return 0;
    const Header h = read_header(msg);
    if (wanted_id > 0 && h.id != wanted_id) return 0;
    size_t offset = kDnsHeaderSize;
    for (uint16_t q = 0; q < h.counts[0]; ++q) {
        if (!mdns_skip_name(msg, size, offset)) return 0;
        offset += 4;
    }
    return parse_record_sections(from, msg, size, offset, h, callback);
}

size_t mdns_read_query(const net::Ipv4Address& from, const uint8_t* msg, size_t size,
                       const MdnsRecordCallback& callback) {
    if (!msg || size < kDnsHeaderSize) return 0;
    const Header h = read_header(msg);
    size_t offset = kDnsHeaderSize;
    size_t counted = 0;
    for (uint16_t q = 0; q < h.counts[0]; ++q) {
        const size_t name_offset = offset;
        const bool enumeration = mdns_name_equals_nocase(msg, size, offset, kServiceEnumeration);
        if (!mdns_skip_name(msg, size, offset)) break;
        const size_t name_length = offset - name_offset;
        if (size - offset < 4) break;
        const uint16_t type = get16(msg + offset);
        const uint16_t qclass = get16(msg + offset + 2);
        offset += 4;
        const uint16_t plain = qclass & static_cast<uint16_t>(~kDnsClassTopBit);
        if (plain != kDnsClassIn && plain != kDnsClassAny) break;
        if (enumeration && h.flags != 0) continue;
        ++counted;
        if (callback && callback({from, MdnsEntryType::question, h.id, type, qclass, 0, msg, size, name_offset,
                                  name_length, name_offset, name_length})) {
            return counted;
        }
    }
    return counted + parse_record_sections(from, msg, size, offset, h, callback);
}

}  // namespace tw
