#include "common/mdns/mdns_advertiser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/mdns/mdns_browser.hpp"
#include "common/mdns/mdns_services.hpp"
#include "common/mdns/mdns_socket.hpp"
#include "common/platform/socket_handle.hpp"
#include "tests/support/mdns_probe.hpp"
#include "tests/support/netns.hpp"

namespace tw {
namespace {

using test::MdnsEntry;

uint32_t ip(const char* text) {
    uint32_t v = 0;
    net::parse_ipv4(text, v);
    return v;
}

TEST(MdnsLabel, FromTheComputerName) {
    struct Row {
        std::string computer, label;
    };
    const std::string longest(63, 'h');
    const Row rows[] = {
        {"STUDIO", "STUDIO"},
        {"studio.example.com", "studio"},
        {"", "Tidewhistler-host"},
        {".hidden", "Tidewhistler-host"},
        // A DNS label holds 63 bytes; the cut never splits a character.
        {longest, longest},
        {longest + "h", longest},
        {longest + "h.example.com", longest},
        {std::string(62, 'h') + "\xc3\xa9", std::string(62, 'h')},
        {std::string(61, 'h') + "\xe6\x97\xa5\xe6\x9c\xac", std::string(61, 'h')},
        {std::string(60, 'h') + "\xe6\x97\xa5\xe6\x9c\xac", std::string(60, 'h') + "\xe6\x97\xa5"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.computer);
        EXPECT_EQ(mdns_label_from_computer_name(r.computer), r.label);
    }
    const std::string label = mdns_default_label();
    EXPECT_FALSE(label.empty());
    EXPECT_EQ(label.find('.'), std::string::npos);
}

TEST(MdnsLabel, OfASenderFitsADnsLabel) {
    const std::string sixty(60, 'h');
    // Two-byte characters from byte 50 on: a cut never splits one.
    const std::string wide = std::string(50, 'w') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    struct Row {
        std::string host;
        uint16_t port;
        std::string label;
    };
    const Row rows[] = {
        {"studio", 4464, "studio"},
        {"studio", 5000, "studio-5000"},
        {sixty, 4464, sixty},
        {sixty, 5000, std::string(58, 'h') + "-5000"},
        {sixty + "hhhh", 4464, std::string(63, 'h')},
        {sixty, 65535, std::string(57, 'h') + "-65535"},
        {wide, 5000, std::string(50, 'w') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9-5000"},
        {wide, 50000, std::string(50, 'w') + "\xc3\xa9\xc3\xa9\xc3\xa9-50000"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.host + " " + std::to_string(r.port));
        const std::string label = mdns_sender_label(r.host, r.port, 4464);
        EXPECT_EQ(label, r.label);
        EXPECT_LE(label.size(), 63u);
    }
}

TEST(MdnsTxt, SenderAndHubStrings) {
    struct Row {
        uint32_t rate;
        uint8_t channels;
        std::vector<std::string> strings;
    };
    // A rate of 0 alone still gives the sender's four strings; with rate and channels both 0 only
    // the role is left, and it is the hub's.
    const Row rows[] = {
        {48000, 2, {"sr=48000", "ch=2", "fmt=pcm16", "role=sender"}},
        {44100, 1, {"sr=44100", "ch=1", "fmt=pcm16", "role=sender"}},
        {0, 2, {"sr=0", "ch=2", "fmt=pcm16", "role=sender"}},
        {0, 0, {"role=hub"}},  // even when advertised as a sender
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        const MdnsAdvertisement ad = mdns_make_advertisement("S", kSenderServiceType, 1, r.rate, r.channels, {});
        std::vector<std::string> strings;
        // The call fills `strings` and returns the same texts split into key and value, so joining
        // each pair with "=" must give the string back.
        const std::vector<MdnsTxtPair> pairs = mdns_txt_strings(ad, strings);
        EXPECT_EQ(strings, r.strings);
        ASSERT_EQ(pairs.size(), strings.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(std::string(pairs[i].first) + "=" + std::string(pairs[i].second), strings[i]);
        }
    }
}

// Builds the reply to one question and reads it back as it would go on the wire.
std::vector<MdnsEntry> wire_reply(const MdnsAdvertisement& ad, std::string_view name, uint16_t type) {
    MdnsReply reply;
    if (!mdns_reply_for(ad, name, type, reply)) return {};
    uint8_t buf[2048];
    const size_t n = mdns_build_answer(buf, sizeof buf, reply.answer, nullptr, 0, reply.additional.data(),
                                       reply.additional.size(), kDnsClassIn, 60);
    EXPECT_GT(n, 0u);
    test::MdnsEntryLog log;
    mdns_read_response({}, buf, n, test::log_mdns_entry(log), 0);
    return log.entries;
}

// "PTR>inst | SRV:4464 A TXT:sr=48000,ch=2" style summary of a reply.
std::string summary(const std::vector<MdnsEntry>& entries) {
    std::string out;
    for (const MdnsEntry& e : entries) {
        if (!out.empty())
            out += e.section == MdnsEntryType::answer ? " " : (out.find('|') == std::string::npos ? " | " : " ");
        EXPECT_EQ(e.rclass, kDnsClassIn);
        EXPECT_EQ(e.ttl, 60u);
        switch (e.type) {
            case kDnsTypePtr:
                out += "PTR>" + e.target;
                break;
            case kDnsTypeSrv:
                out += "SRV:" + std::to_string(e.srv_port) + ">" + e.target;
                break;
            case kDnsTypeA:
                out += "A:" + std::to_string(e.data[0]) + "." + std::to_string(e.data[3]);
                break;
            case kDnsTypeTxt: {
                out += "TXT:";
                for (size_t i = 0; i < e.data.size(); i += 1 + e.data[i]) {
                    out += std::string(e.data.begin() + static_cast<long>(i) + 1,
                                       e.data.begin() + static_cast<long>(i) + 1 + e.data[i]) +
                           ",";
                }
                out.pop_back();
                break;
            }
            default:
                out += "?";
        }
    }
    return out;
}

TEST(MdnsReplies, WhatEachQuestionGets) {
    // Two addresses on purpose: replies carry only the first, seen as "A:10.1", and never
    // "A:10.9".
    const MdnsAdvertisement sender =
        mdns_make_advertisement("STUDIO", kSenderServiceType, 4464, 48000, 2, {ip("10.77.0.1"), ip("10.77.0.9")});
    const MdnsAdvertisement hub = mdns_make_advertisement("STUDIO", kHubServiceType, 4465, 0, 0, {ip("10.77.0.1")});
    const MdnsAdvertisement no_address = mdns_make_advertisement("STUDIO", kHubServiceType, 4465, 0, 0, {});
    EXPECT_EQ(sender.instance, "STUDIO._Tidewhistler._udp.local.");
    EXPECT_EQ(sender.host, "STUDIO.local.");
    EXPECT_EQ(hub.instance, "STUDIO._Tidewhistler-hub._udp.local.");

    const std::string si = "STUDIO._Tidewhistler._udp.local.";
    const std::string hi = "STUDIO._Tidewhistler-hub._udp.local.";
    const std::string host = "STUDIO.local.";
    struct Row {
        const MdnsAdvertisement* ad;
        std::string name;
        uint16_t type;
        std::string want;  // answer | additional; empty: no reply
    };
    // A PTR question brings SRV, A and TXT along as additional records, with A left out if there
    // is no address. A direct TXT question puts the first string in the answer and the remaining
    // ones together in one additional record. ANY works on the instance and host names but not on
    // the service type, and on the instance it brings no address.
    const Row rows[] = {
        {&sender, std::string(kSenderServiceType), kDnsTypePtr,
         "PTR>" + si + " | SRV:4464>" + host + " A:10.1 TXT:sr=48000,ch=2,fmt=pcm16,role=sender"},
        {&hub, std::string(kHubServiceType), kDnsTypePtr, "PTR>" + hi + " | SRV:4465>" + host + " A:10.1 TXT:role=hub"},
        {&no_address, std::string(kHubServiceType), kDnsTypePtr, "PTR>" + hi + " | SRV:4465>" + host + " TXT:role=hub"},
        {&sender, si, kDnsTypeSrv, "SRV:4464>" + host},
        {&sender, si, kDnsTypeTxt, "TXT:sr=48000 | TXT:ch=2,fmt=pcm16,role=sender"},
        {&hub, hi, kDnsTypeTxt, "TXT:role=hub"},
        {&sender, si, kDnsTypeAny, "SRV:4464>" + host + " | TXT:sr=48000,ch=2,fmt=pcm16,role=sender"},
        {&hub, hi, kDnsTypeAny, "SRV:4465>" + host + " | TXT:role=hub"},
        {&sender, host, kDnsTypeA, "A:10.1"},
        {&sender, host, kDnsTypeAny, "A:10.1"},
        {&no_address, host, kDnsTypeA, ""},
        {&sender, host, kDnsTypeAaaa, ""},
        {&sender, "_tidewhistler._udp.local.", kDnsTypePtr, ""},  // letter case counts
        {&sender, std::string(kHubServiceType), kDnsTypePtr, ""},
        {&sender, std::string(kSenderServiceType), kDnsTypeAny, ""},
        {&sender, "_services._dns-sd._udp.local.", kDnsTypePtr, ""},
        {&sender, si, kDnsTypeA, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name + " type " + std::to_string(r.type));
        EXPECT_EQ(summary(wire_reply(*r.ad, r.name, r.type)), r.want);
    }
}

// A computer name can give a label longer than one DNS label may be: such a
// reply is not built at all rather than sent with a corrupt length byte.
TEST(MdnsReplies, OverlongLabelSendsNothing) {
    // 64 letters are one more than the 63 that DNS allows in a label.
    const MdnsAdvertisement ad =
        mdns_make_advertisement(std::string(64, 'h'), kHubServiceType, 4465, 0, 0, {ip("10.77.0.1")});
    MdnsReply reply;
    // Choosing the reply still succeeds; the refusal comes from mdns_build_answer(), which returns
    // 0 so that there is nothing to send.
    ASSERT_TRUE(mdns_reply_for(ad, std::string(kHubServiceType), kDnsTypePtr, reply));
    uint8_t buf[2048];
    EXPECT_EQ(mdns_build_answer(buf, sizeof buf, reply.answer, nullptr, 0, reply.additional.data(),
                                reply.additional.size(), kDnsClassIn, 60),
              0u);
    const MdnsRecord announcement = mdns_ptr_record(ad);
    EXPECT_EQ(mdns_build_answer(buf, sizeof buf, announcement, nullptr, 0, nullptr, 0, 0x8001, 60), 0u);
}

using MdnsAdvertiserLive = test::FreshNetnsTest;

TEST_F(MdnsAdvertiserLive, LocalAddressesLeaveOutOnly127001) {
    // The second loopback address must be listed, while tw-down has an address but is never
    // brought up.
    ASSERT_EQ(std::system("ip addr add 127.0.0.2/8 dev lo && ip link add tw-down type veth peer name tw-peer && "
                          "ip addr add 10.9.9.9/24 dev tw-down"),
              0);
    std::vector<std::string> got;
    for (uint32_t a : local_ipv4_list()) got.push_back(net::ipv4_to_string(a));
    EXPECT_EQ(got, (std::vector<std::string>{"10.77.0.1", "127.0.0.2"})) << "an interface that is down adds nothing";
    ASSERT_EQ(std::system("ip addr del 10.77.0.1/32 dev lo && ip addr del 127.0.0.2/8 dev lo"), 0);
    EXPECT_TRUE(local_ipv4_list().empty()) << "loopback with only 127.0.0.1";
    std::system("ip link del tw-down");
}

// With the port held by a socket without address reuse the thread gives up
// after 10 attempts, nine pauses of 500 ms apart.
TEST_F(MdnsAdvertiserLive, GivesUpWhenThePortIsHeld) {
    SocketHandle holder(net::open_udp());
    ASSERT_TRUE(net::bind_socket(holder.sock, 0, kMdnsPort, false));
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    // Called directly, so it blocks this test until it gives up, and the time measured covers all
    // its attempts.
    mdns_advertise_thread();
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mdns] advertise: socket open failed after retries; mDNS advertisement disabled\n");
    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
}

// One advertisement per process: this test starts the hub's.
TEST_F(MdnsAdvertiserLive, HubAnswersQuestionsAndIsFoundByOthers) {
    SocketHandle probe(mdns_open_socket());
    ASSERT_TRUE(probe.valid());
    testing::internal::CaptureStderr();
    advertise_hub(4465, "STUDIO");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mdns] advertising hub as 'STUDIO' on UDP :4465\n");

    // The one announcement: PTR of class IN, TTL 60, nothing else.
    auto got = test::receive_mdns_responses(probe.sock, 1000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(summary(got[0]), "PTR>STUDIO._Tidewhistler-hub._udp.local.");

    uint8_t buf[2048];
    auto ask = [&](std::vector<MdnsQuery> questions, uint16_t qclass) {
        const size_t n = mdns_build_query(buf, sizeof buf, questions.data(), questions.size(), 0, qclass);
        EXPECT_EQ(mdns_multicast_send(probe.sock, buf, n), 0);
        std::vector<std::string> replies;
        for (const auto& r : test::receive_mdns_responses(probe.sock, 500)) replies.push_back(summary(r));
        return replies;
    };
    const std::string hi = "STUDIO._Tidewhistler-hub._udp.local.";
    using V = std::vector<std::string>;
    EXPECT_EQ(ask({{kDnsTypePtr, "_Tidewhistler-hub._udp.local"}}, 1),
              V{"PTR>" + hi + " | SRV:4465>STUDIO.local. A:10.1 TXT:role=hub"});
    // Two questions, two responses in question order; a unicast request is answered by multicast.
    EXPECT_EQ(ask({{kDnsTypeSrv, hi}, {kDnsTypeA, "STUDIO.local"}}, 0x8001), (V{"SRV:4465>STUDIO.local.", "A:10.1"}));
    EXPECT_EQ(ask({{kDnsTypeAny, hi}}, 255), V{"SRV:4465>STUDIO.local. | TXT:role=hub"});
    EXPECT_EQ(ask({{kDnsTypePtr, "_tidewhistler-hub._udp.local"}, {kDnsTypeAaaa, "STUDIO.local"}}, 1), V{});
    // A question asked again and again in one query is answered once; the
    // next query is answered afresh.
    std::vector<MdnsQuery> repeats;
    for (int i = 0; i < 25; ++i) {
        repeats.push_back({kDnsTypeSrv, hi});
        repeats.push_back({kDnsTypeA, "STUDIO.local"});
        repeats.push_back({kDnsTypeAaaa, "STUDIO.local"});
    }
    repeats.push_back({kDnsTypeAny, hi});
    EXPECT_EQ(ask(repeats, 1), (V{"SRV:4465>STUDIO.local.", "A:10.1", "SRV:4465>STUDIO.local. | TXT:role=hub"}));
    EXPECT_EQ(ask({{kDnsTypeA, "STUDIO.local"}, {kDnsTypeA, "STUDIO.local"}}, 1), V{"A:10.1"});

    // Our browser and an independent one both find the hub.
    const std::vector<MdnsPeer> peers = browse_hub(800);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].name, "STUDIO");
    EXPECT_EQ(peers[0].ip, "10.77.0.1");
    EXPECT_EQ(peers[0].port, 4465);
    EXPECT_EQ(peers[0].sample_rate, 0u);
    EXPECT_EQ(peers[0].channels, 0);

    const std::string found = test::run_command(
        "/usr/bin/python3 " TW_SOURCE_DIR "/tests/tools/zeroconf_peer.py browse _Tidewhistler-hub._udp.local. 1.5");
    EXPECT_EQ(found,
              "{\"name\": \"STUDIO._Tidewhistler-hub._udp.local.\", \"port\": 4465, \"server\": \"STUDIO.local.\", "
              "\"addresses\": [\"10.77.0.1\"], \"properties\": {\"role\": \"hub\"}}\n");
}

}  // namespace
}  // namespace tw
