#include "common/mdns/dns_messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/mdns_probe.hpp"

namespace tw {
namespace {

using Bytes = std::vector<uint8_t>;

using test::log_mdns_entry;
using test::MdnsEntry;
using test::MdnsEntryLog;
using Entry = MdnsEntry;
using Collector = MdnsEntryLog;
constexpr auto collect = log_mdns_entry;

// Reads two bytes in network order, so 0x84 0x00 gives 0x8400. The caller must make sure that both
// bytes exist.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Class and TTL keep the defaults of MdnsRecord, and the tests expect the builder to fill them
// from the arguments of its own call. The two zeros are the SRV priority and weight.
MdnsRecord srv(std::string_view owner, uint16_t port, std::string_view target) {
    MdnsRecord r;
    r.name = owner;
    r.type = kDnsTypeSrv;
    r.data.srv = MdnsRecordSrv{0, 0, port, target};
    return r;
}
// One key and value per record. Several of these with the same owner end up as strings of a single
// TXT record in the message.
MdnsRecord txt(std::string_view owner, std::string_view key, std::string_view value) {
    MdnsRecord r;
    r.name = owner;
    r.type = kDnsTypeTxt;
    r.data.txt = MdnsRecordTxt{key, value};
    return r;
}
// The address is in network byte order, so its bytes go to the wire as they lie in memory.
MdnsRecord a_record(std::string_view owner, uint32_t ip_be) {
    MdnsRecord r;
    r.name = owner;
    r.type = kDnsTypeA;
    r.data.a.ip_be = ip_be;
    return r;
}
MdnsRecord ptr(std::string_view owner, std::string_view target) {
    MdnsRecord r;
    r.name = owner;
    r.type = kDnsTypePtr;
    r.data.ptr = target;
    return r;
}

// Meant for well-formed literals, as the result of the parse is not looked at.
uint32_t ip(const char* text) {
    uint32_t v = 0;
    net::parse_ipv4(text, v);
    return v;
}

std::vector<Entry> read_response(const Bytes& msg, int wanted_id = 0, size_t* walked = nullptr) {
    Collector c;
    Bytes exact(msg);
    size_t n = mdns_read_response({}, exact.data(), exact.size(), collect(c), wanted_id);
    if (walked) *walked = n;
    EXPECT_EQ(n, c.entries.size());
    return c.entries;
}

// Written with the closing dot because the reader hands names on in that form, so expectations can
// compare against these constants directly. The instance name ends in the service name, which lets
// the writer compress it.
const char* kService = "_Tidewhistler._udp.local.";
const char* kInstance = "STUDIO._Tidewhistler._udp.local.";
const char* kHost = "STUDIO.local.";

TEST(AnswerMessage, AdditionalSectionGroupsTxtLastAndCountsItOnce) {
    const MdnsRecord answer = ptr(kService, kInstance);
    const MdnsRecord extra[] = {srv(kInstance, 4464, kHost), txt(kInstance, "sr", "48000"), txt(kInstance, "ch", "2"),
                                txt(kInstance, "fmt", "pcm16"), a_record(kHost, ip("10.77.0.1"))};
    uint8_t buf[2048];
    const size_t n = mdns_build_answer(buf, sizeof buf, answer, nullptr, 0, extra, 5, 0x8001, 60);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(u16(buf), 0);
    EXPECT_EQ(u16(buf + 2), 0x8400);
    EXPECT_EQ(u16(buf + 4), 0);
    EXPECT_EQ(u16(buf + 6), 1);
    EXPECT_EQ(u16(buf + 8), 0);
    EXPECT_EQ(u16(buf + 10), 3);

    const std::vector<Entry> e = read_response(Bytes(buf, buf + n));
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].section, MdnsEntryType::answer);
    EXPECT_EQ(e[0].type, kDnsTypePtr);
    EXPECT_EQ(e[0].rclass, 1) << "a PTR record loses the cache-flush bit";
    EXPECT_EQ(e[0].name, kService);
    EXPECT_EQ(e[0].target, kInstance);

    EXPECT_EQ(e[1].type, kDnsTypeSrv);
    EXPECT_EQ(e[1].rclass, 0x8001);
    EXPECT_EQ(e[1].ttl, 60u);
    EXPECT_EQ(e[1].srv_port, 4464);
    EXPECT_EQ(e[1].target, kHost);
    EXPECT_EQ(e[2].type, kDnsTypeA);
    EXPECT_EQ(e[2].name, kHost);
    EXPECT_EQ(e[2].data, (Bytes{10, 77, 0, 1}));
    EXPECT_EQ(e[3].type, kDnsTypeTxt);
    EXPECT_EQ(e[3].name, kInstance);
    const std::string strings(e[3].data.begin(), e[3].data.end());
    EXPECT_EQ(strings, std::string("\x08sr=48000\x04"
                                   "ch=2\x09"
                                   "fmt=pcm16"));
    for (const Entry& x : e) EXPECT_NE(x.section, MdnsEntryType::authority);
    EXPECT_EQ(e[3].section, MdnsEntryType::additional);
}

TEST(AnswerMessage, ClassAndTtlRules) {
    struct Row {
        uint32_t type;
        uint16_t record_class, call_class;
        uint32_t record_ttl, call_ttl;
        uint16_t want_class;
        uint32_t want_ttl;
    };
    const Row rows[] = {
        {kDnsTypeSrv, 0, 0x8001, 0, 60, 0x8001, 60}, {kDnsTypeSrv, 0xFFFF, 1, 0, 60, 0x8001, 60},
        {kDnsTypePtr, 0, 0x8001, 0, 60, 1, 60},      {kDnsTypeA, 3, 1, 120, 60, 1, 120},
        {kDnsTypeA, 0, 0x8003, 120, 0, 0x8001, 0},   {kDnsTypeTxt, 0, 0x8001, 0, 60, 0x8001, 60},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.type << " " << r.record_class << " " << r.call_class);
        MdnsRecord rec = r.type == kDnsTypeTxt   ? txt(kInstance, "k", "v")
                         : r.type == kDnsTypePtr ? ptr(kService, kInstance)
                         : r.type == kDnsTypeA   ? a_record(kHost, 1)
                                                 : srv(kInstance, 1, kHost);
        rec.rclass = r.record_class;
        rec.ttl = r.record_ttl;
        uint8_t buf[512];
        const size_t n = mdns_build_answer(buf, sizeof buf, rec, nullptr, 0, nullptr, 0, r.call_class, r.call_ttl);
        const std::vector<Entry> e = read_response(Bytes(buf, buf + n));
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].rclass, r.want_class);
        EXPECT_EQ(e[0].ttl, r.want_ttl);
    }
}

TEST(AnswerMessage, TxtAnswerAndTxtAuthority) {
    const MdnsRecord answer = txt(kInstance, "role", "hub");
    const MdnsRecord authority[] = {txt(kInstance, "a", ""), srv(kInstance, 9, kHost), txt(kInstance, "b", "c")};
    uint8_t buf[512];
    const size_t n = mdns_build_answer(buf, sizeof buf, answer, authority, 3, nullptr, 0, 1, 60);
    EXPECT_EQ(u16(buf + 8), 2);
    EXPECT_EQ(u16(buf + 10), 0);
    const std::vector<Entry> e = read_response(Bytes(buf, buf + n));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(std::string(e[0].data.begin(), e[0].data.end()), "\x08role=hub");
    EXPECT_EQ(e[1].type, kDnsTypeSrv);
    EXPECT_EQ(e[1].section, MdnsEntryType::authority);
    EXPECT_EQ(std::string(e[2].data.begin(), e[2].data.end()), std::string("\x02"
                                                                           "a=\x03"
                                                                           "b=c"));
}

// Besides its names, each record has ten fixed bytes: type 2, class 2, TTL 4 and data length 2.
// These are the tens in the size sum at the end, which comes to 112.
TEST(AnswerMessage, AaaaRecordAndCompressedNames) {
    MdnsRecord aaaa;
    aaaa.name = kHost;
    aaaa.type = kDnsTypeAaaa;
    // Ascending values make a swapped or shifted address byte visible.
    for (int i = 0; i < 16; ++i) aaaa.data.aaaa[i] = static_cast<uint8_t>(i);
    const MdnsRecord extra[] = {srv(kInstance, 1, kHost), aaaa};
    uint8_t buf[512];
    const size_t n = mdns_build_answer(buf, sizeof buf, ptr(kService, kInstance), nullptr, 0, extra, 2, 1, 60);
    const std::vector<Entry> e = read_response(Bytes(buf, buf + n));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[2].type, kDnsTypeAaaa);
    EXPECT_EQ(e[2].data.size(), 16u);
    EXPECT_EQ(e[2].data[15], 15);
    EXPECT_EQ(e[2].name, kHost);
    // Header; PTR owner in full (26), data STUDIO + pointer (9); SRV owner a pointer,
    // target STUDIO + pointer to local (6 + 9); AAAA owner a pointer to STUDIO.local.
    EXPECT_EQ(n, 12u + (26 + 10 + 9) + (2 + 10 + 15) + (2 + 10 + 16));
}

// A message that does not fit gives 0, never a shortened one, and no byte at or after the capacity
// may change. Bytes below the capacity are not checked when the build fails, so callers must not
// rely on them.
TEST(AnswerMessage, ShortBuffersGiveNoMessageAndNeverOverflow) {
    const MdnsRecord extra[] = {srv(kInstance, 4465, kHost), a_record(kHost, ip("10.77.0.1")),
                                txt(kInstance, "role", "hub")};
    uint8_t full[2048];
    const size_t need = mdns_build_answer(full, sizeof full, ptr(kService, kInstance), nullptr, 0, extra, 3, 1, 60);
    // A failed build also returns 0, so without this check the sweep below could pass while
    // proving almost nothing.
    ASSERT_GT(need, 48u);
    for (size_t cap = 0; cap <= need + 1; ++cap) {
        SCOPED_TRACE(cap);
        // Larger than any capacity tried, so the fill pattern behind the capacity can be checked
        // without leaving the array.
        uint8_t buf[2100];
        std::memset(buf, 0xAB, sizeof buf);
        const size_t n = mdns_build_answer(buf, cap, ptr(kService, kInstance), nullptr, 0, extra, 3, 1, 60);
        EXPECT_EQ(n, cap >= need ? need : 0u);
        for (size_t i = cap; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xAB) << "byte " << i;
    }
    // Writers hand the none position on.
    uint8_t buf[64];
    // A null position means that an earlier writer ran out of room. As it is passed through,
    // writers can be chained and the result checked once at the end.
    EXPECT_EQ(mdns_write_record(buf, sizeof buf, nullptr, srv(kInstance, 1, kHost), nullptr), nullptr);
    EXPECT_EQ(mdns_write_txt(buf, sizeof buf, nullptr, &extra[2], 1, 1, 60, nullptr), nullptr);
    // The count of 2 covers the SRV and A entries and leaves out the TXT at index 2, so there is
    // nothing to write and the position stays.
    EXPECT_EQ(mdns_write_txt(buf, sizeof buf, buf + 3, extra, 2, 1, 60, nullptr), buf + 3) << "no TXT in the list";
    EXPECT_EQ(mdns_write_record(buf, sizeof buf, buf + 3, extra[2], nullptr), buf + 3) << "TXT left to the TXT writer";
}

TEST(AnswerMessage, TxtStringsLongerThanALengthByteAreRejected) {
    const std::string value(254, 'v');
    uint8_t buf[2048];
    EXPECT_GT(
        mdns_build_answer(buf, sizeof buf, txt(kInstance, "k", value.substr(0, 253)), nullptr, 0, nullptr, 0, 1, 60),
        0u);
    EXPECT_EQ(mdns_build_answer(buf, sizeof buf, txt(kInstance, "k", value), nullptr, 0, nullptr, 0, 1, 60), 0u);
}

TEST(QueryMessage, QuestionsWithoutCompression) {
    const MdnsQuery q[] = {{kDnsTypePtr, "_Tidewhistler._udp.local"}, {kDnsTypeA, "STUDIO.local."}};
    uint8_t buf[256];
    const size_t n = mdns_build_query(buf, sizeof buf, q, 2, 7, 0x8001);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(u16(buf), 7);
    EXPECT_EQ(u16(buf + 2), 0);
    EXPECT_EQ(u16(buf + 4), 2);
    EXPECT_EQ(u16(buf + 6) | u16(buf + 8) | u16(buf + 10), 0);
    EXPECT_EQ(n, 12u + 26 + 4 + 14 + 4) << "the shared label local. is written twice";
    EXPECT_EQ(u16(buf + 12 + 26), kDnsTypePtr);
    EXPECT_EQ(u16(buf + 12 + 26 + 2), 0x8001);

    Collector c;
    EXPECT_EQ(mdns_read_query({}, buf, n, collect(c)), 2u);
    ASSERT_EQ(c.entries.size(), 2u);
    EXPECT_EQ(c.entries[0].name, "_Tidewhistler._udp.local.");
    EXPECT_EQ(c.entries[0].section, MdnsEntryType::question);
    EXPECT_EQ(c.entries[0].rclass, 0x8001) << "the class goes on as on the wire";
    EXPECT_EQ(c.entries[0].ttl, 0u);
    EXPECT_EQ(c.entries[1].name, "STUDIO.local.");
    EXPECT_EQ(c.entries[1].type, kDnsTypeA);

    for (size_t cap = 0; cap <= n + 1; ++cap) {
        SCOPED_TRACE(cap);
        uint8_t b[300];
        std::memset(b, 0xAB, sizeof b);
        EXPECT_EQ(mdns_build_query(b, cap, q, 2, 7, 1), cap >= n ? n : 0u);
        for (size_t i = cap; i < sizeof b; ++i) ASSERT_EQ(b[i], 0xAB);
    }
    EXPECT_EQ(mdns_build_query(buf, sizeof buf, q, 0, 7, 1), 0u);
}

// Builds a raw message: header counts, then raw section bytes.
Bytes message(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, const Bytes& body) {
    Bytes m = {static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id),
               static_cast<uint8_t>(flags >> 8),
               static_cast<uint8_t>(flags),
               0,
               static_cast<uint8_t>(qd),
               0,
               static_cast<uint8_t>(an),
               0,
               static_cast<uint8_t>(ns),
               0,
               static_cast<uint8_t>(ar)};
    m.reserve(m.size() + body.size());  // growing a list-built vector trips a false GCC 12 warning
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Written without a compression table, so the bytes hold no offsets and can be placed anywhere in
// a message. The name must be a valid one, as the end pointer is used unchecked.
Bytes name_bytes(const std::string& dotted) {
    uint8_t buf[256];
    uint8_t* end = mdns_write_name(buf, sizeof buf, buf, dotted, nullptr);
    return Bytes(buf, end);
}

Bytes question(const std::string& name, uint16_t type, uint16_t qclass) {
    Bytes b = name_bytes(name);
    b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(qclass >> 8),
                       static_cast<uint8_t>(qclass)});
    return b;
}

// Class is fixed at 1 and TTL at 60. The declared length is independent of the data given, which
// lets a test claim more bytes than follow.
Bytes record(const std::string& name, uint16_t type, const Bytes& data, uint16_t declared_length) {
    Bytes b = name_bytes(name);
    b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60,
                       static_cast<uint8_t>(declared_length >> 8), static_cast<uint8_t>(declared_length)});
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ResponseReading, WalksSectionsAndStopsAtTheFirstShortOne) {
    const Bytes rec = record("h.local", kDnsTypeA, {1, 2, 3, 4}, 4);
    struct Row {
        const char* what;
        Bytes msg;
        int wanted_id;
        size_t walked;
    };
    const Row rows[] = {
        {"all sections", message(0, 0x8400, 1, 1, 1, 1, cat({question("q.local", 1, 1), rec, rec, rec})), 0, 3},
        {"answer count 3, two whole records", message(0, 0x8400, 0, 3, 0, 1, cat({rec, rec})), 0, 2},
        {"data past the end ends the walk", message(0, 0x8400, 0, 2, 0, 0, cat({rec, record("h.local", 1, {1, 2}, 4)})),
         0, 1},
        {"declared length runs into the next record",
         message(0, 0x8400, 0, 3, 0, 0, cat({record("h.local", 1, {}, 30), rec, rec})), 0, 1},
        {"other id is dropped", message(5, 0x8400, 0, 1, 0, 0, rec), 4, 0},
        {"same id is read", message(5, 0x8400, 0, 1, 0, 0, rec), 5, 1},
        {"any id when none is wanted", message(5, 0x8400, 0, 1, 0, 0, rec), 0, 1},
        {"invalid question name", message(0, 0x8400, 1, 1, 0, 0, cat({Bytes{0xC0, 0x0C}, rec})), 0, 0},
        {"short header", Bytes{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0}, 0, 0},
        {"fewer than 10 bytes after the name",
         message(0, 0x8400, 0, 1, 0, 0, cat({name_bytes("h.local"), Bytes{0, 1, 0, 1}})), 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        size_t walked = 99;
        read_response(r.msg, r.wanted_id, &walked);
        EXPECT_EQ(walked, r.walked);
    }
}

TEST(ResponseReading, NonZeroCallbackStopsTheDatagram) {
    const Bytes rec = record("h.local", kDnsTypeA, {1, 2, 3, 4}, 4);
    Bytes msg = message(0, 0x8400, 0, 1, 1, 1, cat({rec, rec, rec}));
    Collector c;
    c.stop_after = 1;
    EXPECT_EQ(mdns_read_response({}, msg.data(), msg.size(), collect(c), 0), 1u);
    EXPECT_EQ(c.entries.size(), 1u);
    // Without a callback the records are still counted.
    EXPECT_EQ(mdns_read_response({}, msg.data(), msg.size(), nullptr, 0), 3u);
}

TEST(QueryReading, QuestionRulesAndRecordsAfterThem) {
    const Bytes rec = record("h.local", kDnsTypeA, {1, 2, 3, 4}, 4);
    const Bytes enumeration = question("_services._dns-sd._udp.local", kDnsTypePtr, 1);
    struct Row {
        const char* what;
        Bytes msg;
        std::vector<std::string> names;  // of the questions handed on
        size_t walked;
    };
    const Row rows[] = {
        {"questions then a record",
         message(0, 0, 2, 1, 0, 0, cat({question("a.local", 1, 1), question("b.local", 255, 0x80FF), rec})),
         {"a.local.", "b.local."},
         3},
        {"class 3 ends the question walk",
         message(0, 0, 3, 0, 0, 0,
                 cat({question("a.local", 1, 1), question("b.local", 1, 3), question("c.local", 1, 1)})),
         {"a.local."},
         1},
        {"enumeration in a query is handed on",
         message(0, 0, 1, 0, 0, 0, enumeration),
         {"_services._dns-sd._udp.local."},
         1},
        {"enumeration in a response is passed over",
         message(0, 0x8400, 2, 0, 0, 0,
                 cat({question("_SERVICES._dns-sd._udp.local", kDnsTypePtr, 1), question("x.local", 1, 1)})),
         {"x.local."},
         1},
        {"invalid name ends the question walk", message(0, 0, 2, 0, 0, 0, cat({Bytes{0x3F, 'a'}})), {}, 0},
        {"type and class cut off", message(0, 0, 1, 0, 0, 0, cat({name_bytes("a.local"), Bytes{0, 1}})), {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Collector c;
        Bytes exact(r.msg);
        EXPECT_EQ(mdns_read_query({}, exact.data(), exact.size(), collect(c)), r.walked);
        std::vector<std::string> names;
        for (const Entry& e : c.entries) {
            if (e.section == MdnsEntryType::question) names.push_back(e.name);
        }
        EXPECT_EQ(names, r.names);
    }
    Collector c;
    c.stop_after = 1;
    Bytes two = message(0, 0, 2, 1, 0, 0, cat({question("a.local", 1, 1), question("b.local", 1, 1), rec}));
    EXPECT_EQ(mdns_read_query({}, two.data(), two.size(), collect(c)), 1u);
}

// Valid messages with random bytes changed and random cuts: the readers stay
// inside the datagram (checked by AddressSanitizer on exact-size copies), hand
// on only entries that lie inside it, and always end.
TEST(Readers, SurviveMutatedMessages) {
    std::vector<Bytes> seeds;
    {
        const MdnsRecord extra[] = {srv(kInstance, 4464, kHost), txt(kInstance, "sr", "48000"),
                                    txt(kInstance, "role", "sender"), a_record(kHost, ip("10.77.0.1"))};
        uint8_t buf[2048];
        size_t n = mdns_build_answer(buf, sizeof buf, ptr(kService, kInstance), nullptr, 0, extra, 4, 1, 60);
        seeds.emplace_back(buf, buf + n);
        const MdnsQuery q[] = {{kDnsTypePtr, kService}, {kDnsTypeAny, kInstance}, {kDnsTypeA, kHost}};
        n = mdns_build_query(buf, sizeof buf, q, 3, 0, 1);
        seeds.emplace_back(buf, buf + n);
    }
    std::mt19937 rng(99);
    for (int iter = 0; iter < 30000; ++iter) {
        Bytes msg = seeds[static_cast<size_t>(iter) % seeds.size()];
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int f = 0; f < flips; ++f) {
            const size_t at = rng() % msg.size();
            switch (rng() % 4) {
                case 0:
                    msg[at] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    msg[at] = static_cast<uint8_t>(0xC0 | (rng() & 1));
                    break;
                case 2:
                    msg[at] = static_cast<uint8_t>(rng() % 64);
                    break;
                default:
                    msg[at] = 0xFF;
                    break;
            }
        }
        if (rng() % 2) msg.resize(rng() % (msg.size() + 1));
        Bytes exact(msg);
        Collector c;
        mdns_read_response({}, exact.data(), exact.size(), collect(c), 0);
        mdns_read_query({}, exact.data(), exact.size(), collect(c));
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace tw
