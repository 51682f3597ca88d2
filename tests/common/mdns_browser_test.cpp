#include "common/mdns/mdns_browser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/mdns/mdns_advertiser.hpp"
#include "common/mdns/mdns_services.hpp"
#include "common/mdns/mdns_socket.hpp"
#include "common/platform/socket_handle.hpp"
#include "tests/support/mdns_probe.hpp"
#include "tests/support/netns.hpp"

namespace tw {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(TxtNumber, UnsignedThirtyTwoBitsOrNothing) {
    struct Row {
        const char* text;
        std::optional<uint32_t> value;
    };
    const Row rows[] = {
        {"48000", 48000u},
        {"  +7", 7u},
        {"\t\n12abc", 12u},
        {"4294967295", 4294967295u},
        {"0009", 9u},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" ", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(mdns_txt_number(r.text), r.value);
    }
}

// Writes records into answer messages the way a responder would, one message
// per call, and folds them into one browse context.
class Fold : public ::testing::Test {
protected:
    // The peers in it are keyed by full instance name, such as kAlpha, and not by the short name
    // that results prints.
    MdnsBrowseContext ctx;
    // Grows with each feed, so a test that checks row by row must clear it first.
    std::string errors;

    void SetUp() override { ctx.service = std::string(kSenderServiceType); }

    static MdnsRecord record(std::string_view owner, uint32_t type) {
        MdnsRecord r;
        r.name = owner;
        r.type = type;
        return r;
    }
    static MdnsRecord ptr(std::string_view owner, std::string_view target) {
        MdnsRecord r = record(owner, kDnsTypePtr);
        r.data.ptr = target;
        return r;
    }
    static MdnsRecord srv(std::string_view owner, uint16_t port) {
        MdnsRecord r = record(owner, kDnsTypeSrv);
        // The host is h.local. in each SRV built here, yet the tests expect beta to get its
        // address from an A record owned by beta.local. The fold therefore matches addresses by
        // instance name and not by the SRV target.
        r.data.srv = MdnsRecordSrv{0, 0, port, "h.local."};
        return r;
    }
    static MdnsRecord a(std::string_view owner, const char* ip) {
        MdnsRecord r = record(owner, kDnsTypeA);
        net::parse_ipv4(ip, r.data.a.ip_be);
        return r;
    }
    static MdnsRecord txt(std::string_view owner, std::string_view key, std::string_view value) {
        MdnsRecord r = record(owner, kDnsTypeTxt);
        r.data.txt = MdnsRecordTxt{key, value};
        return r;
    }

    void feed_bytes(const Bytes& msg) {
        Bytes exact(msg);
        testing::internal::CaptureStderr();
        mdns_read_response({}, exact.data(), exact.size(), mdns_browse_callback(ctx), 0);
        errors += testing::internal::GetCapturedStderr();
    }
    void feed(const MdnsRecord& answer, std::vector<MdnsRecord> extra = {}) {
        uint8_t buf[2048];
        const size_t n = mdns_build_answer(buf, sizeof buf, answer, nullptr, 0, extra.data(), extra.size(), 1, 60);
        ASSERT_GT(n, 0u);
        feed_bytes(Bytes(buf, buf + n));
    }
    std::string results() {
        std::string out;
        for (const MdnsPeer& p : mdns_browse_results(ctx)) {
            out += p.name + "@" + p.ip + ":" + std::to_string(p.port) + " sr=" + std::to_string(p.sample_rate) +
                   " ch=" + std::to_string(p.channels) + ";";
        }
        return out;
    }
};

const char* kAlpha = "Alpha._Tidewhistler._udp.local.";
const char* kBeta = "beta._Tidewhistler._udp.local.";
const char* kService = "_Tidewhistler._udp.local.";

TEST_F(Fold, OneAdvertiserReplyMakesACompleteEntry) {
    feed(ptr(kService, kBeta), {srv(kBeta, 4464), a("beta.local.", "10.77.0.2"), txt(kBeta, "sr", "48000"),
                                txt(kBeta, "ch", "2"), txt(kBeta, "fmt", "pcm16"), txt(kBeta, "role", "sender")});
    feed(ptr(kService, kAlpha),
         {srv(kAlpha, 5000), a("Alpha.local.", "10.77.0.3"), txt(kAlpha, "sr", "44100"), txt(kAlpha, "ch", "1")});
    EXPECT_EQ(results(), "Alpha@10.77.0.3:5000 sr=44100 ch=1;beta@10.77.0.2:4464 sr=48000 ch=2;")
        << "sorted by instance name, byte-wise";
    EXPECT_EQ(errors, "");
}

TEST_F(Fold, IncompleteEntriesAreLeftOut) {
    feed(a("Alpha.local.", "10.77.0.3"));  // before any PTR or SRV: lost
    // Alpha now has a name and a port but no address, so it stays out of the results.
    feed(ptr(kService, kAlpha), {srv(kAlpha, 5000)});
    feed(txt(kBeta, "sr", "48000"));
    // gamma has an address, but port 0 counts as no port, so this entry is incomplete as well.
    feed(srv("gamma._Tidewhistler._udp.local.", 0), {a("gamma.local.", "10.77.0.4")});
    EXPECT_EQ(results(), "");
    EXPECT_EQ(ctx.peers.size(), 3u);
    EXPECT_EQ(ctx.peers[kBeta].name, "") << "a TXT record alone names nothing";
    // The same record that was lost at the start now finds Alpha's entry and completes it. No TXT
    // record was fed for Alpha, so sr and ch remain 0.
    feed(a("Alpha.local.", "10.77.0.3"));
    feed(a("Alpha.local.", "10.77.0.99"));  // never replaces a known address
    EXPECT_EQ(results(), "Alpha@10.77.0.3:5000 sr=0 ch=0;");
}

TEST_F(Fold, OnlyRecordsOfTheBrowsedServiceCount) {
    const char* hub = "STUDIO._Tidewhistler-hub._udp.local.";
    feed(ptr("_Tidewhistler-hub._udp.local.", hub),
         {srv(hub, 4465), a("STUDIO.local.", "10.77.0.1"), txt(hub, "role", "hub")});
    EXPECT_TRUE(ctx.peers.empty());
    // A PTR counts when either its owner or its target is of the service.
    feed(ptr("other.local.", kAlpha));
    EXPECT_EQ(ctx.peers.count(kAlpha), 1u);

    ctx = MdnsBrowseContext{{}, std::string(kHubServiceType)};
    feed(ptr("_Tidewhistler-hub._udp.local.", hub),
         {srv(hub, 4465), a("STUDIO.local.", "10.77.0.1"), txt(hub, "role", "hub")});
    EXPECT_EQ(results(), "STUDIO@10.77.0.1:4465 sr=0 ch=0;");
}

TEST_F(Fold, TxtStringsAndNumbers) {
    feed(ptr(kService, kAlpha), {srv(kAlpha, 5000), a("Alpha.local.", "10.77.0.3")});
    struct Row {
        std::vector<std::pair<std::string, std::string>> strings;
        uint32_t rate;
        uint8_t channels;
        std::string errors;
    };
    const Row rows[] = {
        {{{"sr", "44100"}, {"ch", "258"}}, 44100, 2, ""},
        // Values that are no number are passed over quietly; the rest apply.
        {{{"sr", "abc"}, {"ch", "1"}}, 0, 1, ""},
        {{{"ch", "6"}, {"sr", "99999999999"}, {"ch", "x"}}, 0, 6, ""},
        {{{"sr", "-1"}, {"ch", "-2"}}, 0, 0, ""},
        {{{"fmt", "pcm16"}, {"role", "sender"}, {"x", ""}}, 0, 0, ""},
        {{{"SR", "1"}, {"sr ", "2"}}, 0, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.strings.front().first + "=" + r.strings.front().second);
        ctx.peers[kAlpha].sample_rate = 0;
        ctx.peers[kAlpha].channels = 0;
        errors.clear();
        std::vector<MdnsRecord> recs;
        for (const auto& [k, v] : r.strings) recs.push_back(txt(kAlpha, k, v));
        feed(ptr(kService, kAlpha), recs);  // all strings in one TXT record
        EXPECT_EQ(ctx.peers[kAlpha].sample_rate, r.rate);
        EXPECT_EQ(ctx.peers[kAlpha].channels, r.channels);
        EXPECT_EQ(errors, r.errors);
    }
}

// Raw TXT data: one TXT record for Alpha whose strings are given byte for byte.
Bytes txt_message(const Bytes& data, size_t declared) {
    uint8_t buf[2048] = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    uint8_t* p = mdns_write_name(buf, sizeof buf, buf + 12, kAlpha, nullptr);
    const uint8_t fixed[10] = {
        0, 16, 0, 1, 0, 0, 0, 60, static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)};
    Bytes m(buf, p);
    m.insert(m.end(), fixed, fixed + 10);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// Encodes TXT strings as a length byte followed by the text. The length is cast to one byte, so a
// string must not exceed 255 bytes.
Bytes strings(std::initializer_list<std::string> list) {
    Bytes b;
    for (const std::string& s : list) {
        b.push_back(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

TEST_F(Fold, TxtWalkRules) {
    struct Row {
        const char* what;
        Bytes data;
        uint32_t rate;
        uint8_t channels;
    };
    std::vector<std::string> ten = {"a=1", "b=1", "c=1", "d=1", "e=1", "f=1", "g=1", "sr=8", "ch=9", "x=1"};
    Bytes ten_bytes;
    for (const std::string& s : ten) {
        const Bytes one = strings({s});
        ten_bytes.insert(ten_bytes.end(), one.begin(), one.end());
    }
    Bytes running_past = strings({"sr=7"});
    running_past.push_back(40);
    running_past.insert(running_past.end(), {'c', 'h', '=', '3'});
    const Row rows[] = {
        {"only the first eight pairs", ten_bytes, 8, 0},
        {"control byte in a key passes that string over", strings({std::string("s\x01r=5"), "sr=6", "ch=2"}), 6, 2},
        {"a byte above 0x7E in a key",
         strings({"\x80"
                  "ch=1",
                  "ch=4"}),
         0, 4},
        {"control bytes in a value are kept",
         strings({"sr=\x01"
                  "5"}),
         0, 0},
        {"empty strings and =value are passed over", strings({"", "=5", "sr=3"}), 3, 0},
        {"a string running past the end stops the walk", running_past, 7, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ctx.peers.clear();
        errors.clear();
        feed_bytes(txt_message(r.data, r.data.size()));
        ASSERT_EQ(ctx.peers.count(kAlpha), 1u);
        EXPECT_EQ(ctx.peers[kAlpha].sample_rate, r.rate);
        EXPECT_EQ(ctx.peers[kAlpha].channels, r.channels);
    }
    // "sr" without "=" is the key sr with an empty value: no number.
    ctx.peers.clear();
    errors.clear();
    feed_bytes(txt_message(strings({"ch=2", "sr"}), 8));
    EXPECT_EQ(errors, "");
    EXPECT_EQ(ctx.peers[kAlpha].channels, 2);
    EXPECT_EQ(ctx.peers[kAlpha].sample_rate, 0u);
}

TEST_F(Fold, MalformedPortsAndAddressesAreNotTaken) {
    feed(ptr(kService, kAlpha), {srv(kAlpha, 5000)});
    // An SRV whose data is shorter than 8 bytes sets the port to 0.
    uint8_t buf[512] = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    uint8_t* p = mdns_write_name(buf, sizeof buf, buf + 12, kAlpha, nullptr);
    // Type 33 (SRV) with 7 bytes of data: priority 0, weight 0, port 0x1388 = 5000 and a one-byte
    // root name. The port bytes are there and equal the 5000 already stored, so only the change to
    // 0 shows how the short data was handled.
    const uint8_t short_srv[] = {0, 33, 0, 1, 0, 0, 0, 60, 0, 7, 0, 0, 0, 0, 0x13, 0x88, 0};
    std::memcpy(p, short_srv, sizeof short_srv);
    feed_bytes(Bytes(buf, p + sizeof short_srv));
    EXPECT_EQ(ctx.peers[kAlpha].port, 0);
    // A later SRV replaces the port, whereas a known address is kept.
    feed(srv(kAlpha, 5001));

    // An A record of 6 bytes is no address; it must not become 0.0.0.0.
    p = mdns_write_name(buf, sizeof buf, buf + 12, "Alpha.local.", nullptr);
    const uint8_t long_a[] = {0, 1, 0, 1, 0, 0, 0, 60, 0, 6, 10, 77, 0, 5, 0, 0};
    std::memcpy(p, long_a, sizeof long_a);
    feed_bytes(Bytes(buf, p + sizeof long_a));
    EXPECT_EQ(ctx.peers[kAlpha].ip, "");
    EXPECT_EQ(results(), "");
    feed(a("Alpha.local.", "10.77.0.5"));
    EXPECT_EQ(results(), "Alpha@10.77.0.5:5001 sr=0 ch=0;");
}

// A PTR of the service whose target cannot be decoded names no instance: no
// entry under the empty name is made for it.
TEST_F(Fold, UndecodablePtrTargetNamesNoInstance) {
    uint8_t buf[512] = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    uint8_t* p = mdns_write_name(buf, sizeof buf, buf + 12, kService, nullptr);
    // Type 12 (PTR) with a two-byte compression pointer. 0xC1FF has its top two bits set and gives
    // offset 0x1FF = 511, far beyond the end of this short message.
    const uint8_t bad_target[] = {0, 12, 0, 1, 0, 0, 0, 60, 0, 2, 0xC1, 0xFF};  // pointer past the end
    std::memcpy(p, bad_target, sizeof bad_target);
    feed_bytes(Bytes(buf, p + sizeof bad_target));
    EXPECT_TRUE(ctx.peers.empty());
}

// A host that floods made-up instances must not grow the table without end
// (each one costs memory, and every A record walks them all): past the limit
// new instances are dropped, while those already known still complete.
TEST_F(Fold, FloodOfInstancesStopsAtTheLimit) {
    feed(ptr(kService, kAlpha), {srv(kAlpha, 5000)});
    size_t made = 0;
    // Goes at least 100 instances past the limit, 40 to a batch, so the later batches meet a full
    // table.
    while (made < kMdnsMaxBrowsePeers + 100) {
        std::vector<std::string> names;
        for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(made++) + "." + kService);
        std::vector<MdnsRecord> more;
        for (size_t i = 1; i < names.size(); ++i) more.push_back(ptr(kService, names[i]));
        feed(ptr(kService, names[0]), more);
        // SRV and TXT records can create entries too, so once the table is full they must respect
        // the limit just as PTR records do.
        feed(srv(names[0], 1), {txt(names[1], "sr", "1")});
    }
    EXPECT_EQ(ctx.peers.size(), kMdnsMaxBrowsePeers);
    EXPECT_EQ(ctx.peers.count("n" + std::to_string(made - 1) + "." + kService), 0u);

    feed(ptr(kService, kBeta), {srv(kBeta, 4464), a("beta.local.", "10.77.0.2")});
    EXPECT_EQ(ctx.peers.count(kBeta), 0u);
    feed(a("Alpha.local.", "10.77.0.3"));
    // The invented instances have at most a port and never an address, so none of them shows up
    // beside Alpha.
    EXPECT_EQ(results(), "Alpha@10.77.0.3:5000 sr=0 ch=0;");
}

TEST(MdnsBrowseCallback, ABadTxtNumberIsQuietAndTheWalkGoesOn) {
    MdnsBrowseContext ctx{{}, std::string(kSenderServiceType)};
    MdnsRecord bad;
    bad.name = kAlpha;
    bad.type = kDnsTypeTxt;
    bad.data.txt = MdnsRecordTxt{"ch", "x"};
    MdnsRecord port;
    port.name = kAlpha;
    port.type = kDnsTypeSrv;
    port.data.srv = MdnsRecordSrv{0, 0, 77, "h.local."};
    uint8_t buf[512];
    const size_t n = mdns_build_answer(buf, sizeof buf, bad, nullptr, 0, &port, 1, 1, 60);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mdns_read_response({}, buf, n, mdns_browse_callback(ctx), 0), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx.peers[kAlpha].port, 77);
    EXPECT_EQ(ctx.peers[kAlpha].channels, 0);
}

using MdnsBrowserLive = test::FreshNetnsTest;

TEST_F(MdnsBrowserLive, GivesUpWhenThePortIsHeld) {
    SocketHandle holder(net::open_udp());
    // Bound without address reuse, so the browse cannot share the port for as long as holder
    // lives.
    ASSERT_TRUE(net::bind_socket(holder.sock, 0, kMdnsPort, false));
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(browse_senders(100).empty());
    // The time limit passed in is only 100 ms, so a wait of 800 ms or more has to come from the
    // retries.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(800)) << "five attempts";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mdns] browse: socket open failed after retries\n");
}

TEST_F(MdnsBrowserLive, ZeroTimeLimitSendsTheQueryAndReturns) {
    SocketHandle probe(mdns_open_socket());
    ASSERT_TRUE(probe.valid());
    EXPECT_TRUE(browse_hub(0).empty());
    uint8_t buf[2048];
    ASSERT_TRUE(net::wait_readable(probe.sock, 1000));
    test::MdnsEntryLog log;
    EXPECT_EQ(mdns_listen(probe.sock, buf, sizeof buf, test::log_mdns_entry(log)), 1u);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].name, "_Tidewhistler-hub._udp.local.");
    EXPECT_EQ(log.entries[0].type, kDnsTypePtr);
    EXPECT_EQ(log.entries[0].rclass, kDnsClassIn);
}

// One advertisement per process: this test starts a sender's, next to a
// sender that the independent implementation advertises.
TEST_F(MdnsBrowserLive, FindsOurSenderAndAnIndependentOne) {
    const std::string peer = "/usr/bin/python3 " TW_SOURCE_DIR "/tests/tools/zeroconf_peer.py";
    FILE* other =
        popen((peer + " advertise _Tidewhistler._udp.local. Zed 4999 6 sr=44100 ch=1 role=sender").c_str(), "r");
    ASSERT_NE(other, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, other), nullptr);
    EXPECT_STREQ(line, "ready\n");

    SocketHandle probe(mdns_open_socket());
    ASSERT_TRUE(probe.valid());
    testing::internal::CaptureStderr();
    mdns_advertise(4464, "Alpha", 48000, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mdns] advertising as 'Alpha' on port 4464\n");
    // The announcement says the advertiser is listening; a query sent before
    // its socket is open would go unanswered, since a browse never repeats it.
    uint8_t buf[2048];
    ASSERT_TRUE(net::wait_readable(probe.sock, 2000));
    test::MdnsEntryLog announcement;
    mdns_receive_response(probe.sock, buf, sizeof buf, test::log_mdns_entry(announcement), 0);
    ASSERT_EQ(announcement.entries.size(), 1u);
    EXPECT_EQ(announcement.entries[0].target, "Alpha._Tidewhistler._udp.local.");

    const std::vector<MdnsPeer> senders = browse_senders(1500);
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_EQ(senders[0].name, "Alpha");
    EXPECT_EQ(senders[0].ip, "10.77.0.1");
    EXPECT_EQ(senders[0].port, 4464);
    EXPECT_EQ(senders[0].sample_rate, 48000u);
    EXPECT_EQ(senders[0].channels, 2);
    EXPECT_EQ(senders[1].name, "Zed");
    EXPECT_EQ(senders[1].ip, "10.77.0.1");
    EXPECT_EQ(senders[1].port, 4999);
    EXPECT_EQ(senders[1].sample_rate, 44100u);
    EXPECT_EQ(senders[1].channels, 1);
    EXPECT_TRUE(browse_hub(800).empty()) << "senders are not hubs";

    const std::string found = test::run_command(peer + " browse _Tidewhistler._udp.local. 1.5");
    EXPECT_NE(found.find("{\"name\": \"Alpha._Tidewhistler._udp.local.\", \"port\": 4464, \"server\": "
                         "\"Alpha.local.\", \"addresses\": [\"10.77.0.1\"], \"properties\": {\"sr\": \"48000\", "
                         "\"ch\": \"2\", \"fmt\": \"pcm16\", \"role\": \"sender\"}}\n"),
              std::string::npos)
        << found;
    pclose(other);
}

}  // namespace
}  // namespace tw
