#include "common/mdns/mdns_socket.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/platform/multicast.hpp"
#include "common/platform/socket_handle.hpp"
#include "tests/support/mdns_probe.hpp"
#include "tests/support/netns.hpp"

namespace tw {
namespace {

using test::MdnsEntry;
using test::MdnsEntryLog;

using MdnsSocket = test::FreshNetnsTest;

// Receives the next datagram on `s` within 2 s into the log; the walked count.
size_t listen_once(net::Socket s, MdnsEntryLog& log) {
    uint8_t buf[2048];
    if (!net::wait_readable(s, 2000)) return 0;
    return mdns_listen(s, buf, sizeof buf, test::log_mdns_entry(log));
}

TEST_F(MdnsSocket, SharedPortAndGroupDeliveryToEverySocket) {
    SocketHandle a(mdns_open_socket());
    SocketHandle b(mdns_open_socket());
    ASSERT_TRUE(a.valid());
    ASSERT_TRUE(b.valid()) << "address reuse lets a second socket share 5353";
    EXPECT_EQ(net::local_port(a.sock), kMdnsPort);

    const MdnsQuery q{kDnsTypePtr, "_Tidewhistler._udp.local."};
    uint8_t buf[2048];
    EXPECT_EQ(mdns_send_query(a.sock, &q, 1, buf, sizeof buf, 0), 0);
    for (net::Socket s : {a.sock, b.sock}) {
        MdnsEntryLog log;
        EXPECT_EQ(listen_once(s, log), 1u);
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].name, "_Tidewhistler._udp.local.");
        EXPECT_EQ(log.entries[0].rclass, kDnsClassIn) << "sent from the mDNS port: no unicast-response bit";
    }
    // Non-blocking: nothing more is waiting, and a read returns at once.
    MdnsEntryLog log;
    EXPECT_EQ(mdns_listen(b.sock, buf, sizeof buf, test::log_mdns_entry(log)), 0u);
}

TEST_F(MdnsSocket, QueryFromAnotherPortAsksForUnicast) {
    SocketHandle listener(mdns_open_socket());
    ASSERT_TRUE(listener.valid());
    SocketHandle other(net::open_udp());
    // Port 0 lets the system pick a free port, so the query does not come from 5353.
    ASSERT_TRUE(net::bind_socket(other.sock, 0, 0, false));
    const MdnsQuery q[] = {{kDnsTypeSrv, "x._Tidewhistler._udp.local"}, {kDnsTypeA, "x.local"}};
    uint8_t buf[2048];
    EXPECT_EQ(mdns_send_query(other.sock, q, 2, buf, sizeof buf, 42), 42);
    MdnsEntryLog log;
    EXPECT_EQ(listen_once(listener.sock, log), 2u);
    ASSERT_EQ(log.entries.size(), 2u);
    for (const MdnsEntry& e : log.entries) {
        // Class IN is 1, and the top bit 0x8000 asks for a unicast response, giving 0x8001. It
        // must be set on both questions.
        EXPECT_EQ(e.rclass, 0x8001);
        EXPECT_EQ(e.id, 42);
    }
    // A query that does not fit is not sent.
    EXPECT_EQ(mdns_send_query(other.sock, q, 2, buf, 20, 1), -1);
    EXPECT_FALSE(net::wait_readable(listener.sock, 200));
}

TEST_F(MdnsSocket, AnswerRoundTripAndWantedId) {
    SocketHandle tx(mdns_open_socket());
    SocketHandle rx(mdns_open_socket());
    ASSERT_TRUE(tx.valid() && rx.valid());
    MdnsRecord answer;
    answer.name = "h.local.";
    answer.type = kDnsTypeA;
    net::parse_ipv4("10.77.0.1", answer.data.a.ip_be);
    uint8_t buf[2048];
    ASSERT_EQ(mdns_send_answer(tx.sock, buf, sizeof buf, answer, nullptr, 0, nullptr, 0, 1, 60), 0);
    EXPECT_EQ(mdns_send_answer(tx.sock, buf, 47, answer, nullptr, 0, nullptr, 0, 1, 60), -1) << "below 48 bytes";

    ASSERT_TRUE(net::wait_readable(rx.sock, 2000));
    MdnsEntryLog log;
    EXPECT_EQ(mdns_receive_response(rx.sock, buf, sizeof buf, test::log_mdns_entry(log), 0), 1u);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].data, (std::vector<uint8_t>{10, 77, 0, 1}));
    EXPECT_FALSE(net::wait_readable(rx.sock, 200)) << "the short buffer sent nothing";

    // An answer's id is 0: a reader that wants id 3 drops it.
    ASSERT_EQ(mdns_send_answer(tx.sock, buf, sizeof buf, answer, nullptr, 0, nullptr, 0, 1, 60), 0);
    ASSERT_TRUE(net::wait_readable(rx.sock, 2000));
    EXPECT_EQ(mdns_receive_response(rx.sock, buf, sizeof buf, test::log_mdns_entry(log), 3), 0u);
}

TEST_F(MdnsSocket, OverlongAndShortDatagramsAreDropped) {
    SocketHandle rx(mdns_open_socket());
    SocketHandle tx(net::open_udp());
    ASSERT_TRUE(rx.valid() && tx.valid());
    std::vector<uint8_t> big(3000, 0);
    big[7] = 1;  // one answer, whose bytes would be read from past the buffer
    uint8_t group[4] = {224, 0, 0, 251};
    uint32_t group_be;
    std::memcpy(&group_be, group, 4);
    ASSERT_TRUE(net::send_datagram(tx.sock, big.data(), big.size(), net::make_address(group_be, kMdnsPort)));
    ASSERT_TRUE(net::send_datagram(tx.sock, big.data(), 11, net::make_address(group_be, kMdnsPort)));
    uint8_t buf[2048];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(net::wait_readable(rx.sock, 2000));
        MdnsEntryLog log;
        EXPECT_EQ(mdns_receive_response(rx.sock, buf, sizeof buf, test::log_mdns_entry(log), 0), 0u);
        EXPECT_TRUE(log.entries.empty());
    }
}

TEST_F(MdnsSocket, PortHeldWithoutReuseCannotBeShared) {
    SocketHandle holder(net::open_udp());
    // Without address reuse this bind excludes others, so opening the mDNS socket must fail even
    // though that one asks to share.
    ASSERT_TRUE(net::bind_socket(holder.sock, 0, kMdnsPort, false));
    SocketHandle s(mdns_open_socket());
    EXPECT_FALSE(s.valid());
    EXPECT_EQ(mdns_multicast_send(net::kInvalidSocket, "x", 1), -1);
}

}  // namespace
}  // namespace tw
