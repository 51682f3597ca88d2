#include "receiver/hub_route_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "receiver/hub_commands.hpp"

namespace tw {
namespace {

const std::string kMe = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string kOther = "11111111-2222-4333-8444-555555555555";

std::vector<uint8_t> assignment(const std::string& uuid, bool has_route, std::vector<RouteEntryInfo> entries) {
    return build_assignment({uuid, has_route, std::move(entries)});
}

// The reference points into the vector's own buffer, so it is valid only while the vector lives
// and is not resized.
const TWPacketHeader& header_of(const std::vector<uint8_t>& d) {
    return *reinterpret_cast<const TWPacketHeader*>(d.data());
}

// Takes the payload length from the datagram's own header, so a datagram straight from the builder
// is offered with a matching length.
bool offer(HubRouteState& s, const std::vector<uint8_t>& d, long length_change = 0) {
    size_t len = read_header(d.data()).payload_len + length_change;
    return s.apply_route_update(header_of(d), d.data() + kHeaderSize, len);
}

struct RouteStateTest : ::testing::Test {
    HubRouteState state;
    void SetUp() override { state.set_own_uuid(kMe); }
    std::vector<AssignedSender> senders() {
        AssignedSender p;
        if (!state.primary_route(&p)) return {};
        return {p};
    }
};

TEST_F(RouteStateTest, GenerationRule) {
    struct Step {
        const char* name;
        std::vector<uint8_t> datagram;
        bool accepted;
        uint64_t generation;
        bool active;
        std::optional<AssignedSender> primary;
    };
    const RouteEntryInfo a{"10.0.0.5", 4464}, b{"10.0.0.6", 4464}, c{"10.0.0.7", 5000};
    std::vector<Step> steps = {
        {"first, empty and without route", assignment(kMe, false, {}), true, 1, false, std::nullopt},
        {"identical repeat", assignment(kMe, false, {}), true, 1, false, std::nullopt},
        {"route without sender online", assignment(kMe, true, {}), true, 2, true, std::nullopt},
        {"primary arrives", assignment(kMe, true, {a, b}), true, 3, true, AssignedSender{"10.0.0.5", 4464}},
        {"repeat every 30 s changes nothing", assignment(kMe, true, {a, b}), true, 3, true,
         AssignedSender{"10.0.0.5", 4464}},
        {"only the second sender differs", assignment(kMe, true, {a, c}), true, 4, true,
         AssignedSender{"10.0.0.5", 4464}},
        {"has-route flag drops, same senders", assignment(kMe, false, {a, c}), true, 5, false,
         AssignedSender{"10.0.0.5", 4464}},
        {"another receiver's", assignment(kOther, true, {b}), false, 5, false, AssignedSender{"10.0.0.5", 4464}},
        {"unusable entries are left out", assignment(kMe, true, {{"10.0.0.5", 4464}, {"", 4464}, {"10.0.0.6", 0}}),
         true, 6, true, AssignedSender{"10.0.0.5", 4464}},
        {"all entries unusable", assignment(kMe, true, {{"", 1}, {"10.0.0.9", 0}}), true, 7, true, std::nullopt},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(offer(state, s.datagram), s.accepted);
        EXPECT_EQ(state.generation(), s.generation);
        EXPECT_EQ(state.route_active(), s.active);
        AssignedSender p{"untouched", 1};
        EXPECT_EQ(state.primary_route(&p), s.primary.has_value());
        if (s.primary) {
            EXPECT_EQ(p, *s.primary);
        } else {
            EXPECT_EQ(p, (AssignedSender{"untouched", 1}));
        }
    }
    EXPECT_TRUE(state.primary_route(nullptr) == false);
}

TEST_F(RouteStateTest, KeepsEveryUsableEntryInOrder) {
    // Two of the three entries lack an address or a port. They are dropped before the comparison,
    // so the shorter list sent next counts as a repeat and the generation stays 1.
    ASSERT_TRUE(offer(state, assignment(kMe, true, {{"10.0.0.5", 4464}, {"", 4464}, {"10.0.0.6", 0}})));
    ASSERT_TRUE(offer(state, assignment(kMe, true, {{"10.0.0.5", 4464}})));
    EXPECT_EQ(state.generation(), 1u) << "the same usable list is no change";
    // A 16-character address fills its field without a terminator.
    ASSERT_TRUE(offer(state, assignment(kMe, true, {{"255.255.255.2551", 9}})));
    AssignedSender p;
    ASSERT_TRUE(state.primary_route(&p));
    // Reading the address must stop at the field's 16 characters, as there is no zero byte to end
    // it.
    EXPECT_EQ(p.ip, "255.255.255.2551");
}

TEST_F(RouteStateTest, RejectsMalformed) {
    auto two = assignment(kMe, true, {{"10.0.0.5", 4464}, {"10.0.0.6", 4464}});
    auto five = assignment(kMe, true, {{"10.0.0.5", 4464}, {"10.0.0.6", 4464}, {"1.1.1.1", 1}, {"2.2.2.2", 2}});
    // Byte 36 of the payload is the entry count. Raising it from 4 to 5, adding room for one entry
    // and correcting the length at header offset 18 leaves the count itself as the only reason to
    // reject.
    five[kHeaderSize + 36] = 5;
    five.resize(five.size() + kRouteEntrySize, 0);
    put_u16(five.data() + 18, static_cast<uint16_t>(five.size() - kHeaderSize));
    auto not_assignment = assignment(kMe, true, {{"10.0.0.5", 4464}});
    // Byte 5 of the header is the packet type; the payload remains a well-formed assignment.
    not_assignment[5] = kPacketCommand;
    auto status = build_status({});

    // The rows hold raw pointers into the datagrams, so they are built only after the resize
    // above.
    struct Row {
        const char* name;
        const TWPacketHeader* header;
        const uint8_t* payload;
        size_t length;
    };
    const Row rows[] = {
        {"n = 5", &header_of(five), five.data() + kHeaderSize, five.size() - kHeaderSize},
        {"n = 2, payload length 79", &header_of(two), two.data() + kHeaderSize, 79},
        {"payload shorter than 40", &header_of(two), two.data() + kHeaderSize, 39},
        {"another type", &header_of(not_assignment), not_assignment.data() + kHeaderSize, 60},
        {"a STATUS", reinterpret_cast<const TWPacketHeader*>(status.data()), status.data() + kHeaderSize,
         kStatusPayload},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(state.apply_route_update(*r.header, r.payload, r.length));
        EXPECT_EQ(state.generation(), 0u);
    }
    // The same datagram that failed at 79 bytes passes at its full length, and the generation
    // becomes 1, so the rejected rows left nothing behind.
    EXPECT_TRUE(offer(state, two));
    EXPECT_EQ(state.generation(), 1u);
}

// Uses no fixture, because RouteStateTest would set a UUID and the assignment for kOther would
// then be refused.
TEST(HubRouteState, WithoutOwnUuidAcceptsAny) {
    HubRouteState s;
    auto d = assignment(kOther, true, {{"10.0.0.5", 4464}});
    EXPECT_TRUE(offer(s, d));
    EXPECT_EQ(s.generation(), 1u);
}

TEST(HubRouteState, ReporterThreadWritesWhileTheConsoleReads) {
    HubRouteState s;
    s.set_own_uuid(kMe);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) offer(s, assignment(kMe, true, {{"10.0.0." + std::to_string(i % 7 + 1), 4464}}));
        done = true;
    });
    uint64_t last = 0;
    while (!done.load()) {
        uint64_t g = s.generation();
        EXPECT_GE(g, last) << "the generation never goes back";
        last = g;
        AssignedSender p;
        if (s.primary_route(&p)) {
            EXPECT_EQ(p.port, 4464);
        }
    }
    writer.join();
    EXPECT_EQ(s.generation(), 2000u);
}

struct HubPacketTest : ::testing::Test {
    HubRouteState route;
    std::atomic<int> pending{-1};
    std::atomic<bool> muted{false};
    // Must stay below route, pending and muted: members are initialised in declaration order, and
    // the handler's writes are observed through those three.
    HubPacketTargets targets{route, pending, muted, kMe};

    void SetUp() override { route.set_own_uuid(kMe); }
    // The explicit length may differ from the header's, which lets a complete command be delivered
    // as if it were cut short.
    template <class Bytes>
    void deliver(const Bytes& d, size_t length) {
        handle_hub_packet(targets, *reinterpret_cast<const TWPacketHeader*>(d.data()), d.data() + kHeaderSize, length);
    }
    template <class Bytes>
    void deliver(const Bytes& d) {
        deliver(d, read_header(d.data()).payload_len);
    }
};

TEST_F(HubPacketTest, CommandsSelectDeviceAndMute) {
    struct Row {
        const char* name;
        CommandInfo command;
        size_t length;
        int pending_after;
        bool muted_after;
    };
    // Nothing is reset between rows, so an ignored command must show the previous values. 65535
    // would become -1 in a signed 16-bit value, and 256 would become 0, hence unmuted, if cut to 8
    // bits. The mute 0 commands that must be ignored come while muted is true, so obeying one
    // would be noticed.
    const Row rows[] = {
        {"select device 3", {kMe, kCommandSelectDevice, 3}, 40, 3, false},
        {"a newer request replaces it", {kMe, kCommandSelectDevice, 65535}, 40, 65535, false},
        {"mute 256 sets", {kMe, kCommandMute, 256}, 40, 65535, true},
        {"mute 0 clears", {kMe, kCommandMute, 0}, 40, 65535, false},
        {"mute 1 sets", {kMe, kCommandMute, 1}, 40, 65535, true},
        {"another receiver", {kOther, kCommandMute, 0}, 40, 65535, true},
        {"a prefix of my UUID", {kMe.substr(0, 35), kCommandSelectDevice, 1}, 40, 65535, true},
        {"short", {kMe, kCommandMute, 0}, 39, 65535, true},
        {"unknown command", {kMe, 3, 0}, 40, 65535, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        deliver(build_command(r.command), r.length);
        EXPECT_EQ(pending.load(), r.pending_after);
        EXPECT_EQ(muted.load(), r.muted_after);
    }
    EXPECT_EQ(route.generation(), 0u) << "commands never touch the route";
}

TEST_F(HubPacketTest, EverythingElseGoesToTheRouteState) {
    // A packet that is neither a command nor an assignment must change nothing, so the generation
    // is still 0 before the real assignment arrives.
    deliver(build_subscribe_ack(2, 48000, 1));
    EXPECT_EQ(route.generation(), 0u);
    deliver(assignment(kMe, true, {{"10.0.0.5", 4464}}));
    EXPECT_EQ(route.generation(), 1u);
    EXPECT_EQ(pending.load(), -1);
    EXPECT_FALSE(muted.load());
}

}  // namespace
}  // namespace tw
