#include "receiver/jitter_ring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace tw {
namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<uint8_t> read_all(JitterRing& ring, size_t max) {
    std::vector<uint8_t> out(max);
    out.resize(ring.read(out.data(), max));
    return out;
}

TEST(JitterRing, StartsEmptyAndReadsNothing) {
    JitterRing ring(16);
    EXPECT_EQ(ring.capacity(), 16u);
    EXPECT_EQ(ring.available(), 0u);
    EXPECT_EQ(ring.free_space(), 16u);
    uint8_t b[4] = {9, 9, 9, 9};
    EXPECT_EQ(ring.read(b, sizeof b), 0u);
    EXPECT_EQ(b[0], 9);
}

TEST(JitterRing, WritesAndReadsAcrossTheEnd) {
    // Positions walk round the ring many times; every byte comes out once, in order.
    JitterRing ring(10);
    uint8_t next_in = 0, next_out = 0;
    const size_t writes[] = {7, 3, 6, 4, 9, 1, 5, 5, 10};
    const size_t reads[] = {4, 6, 5, 5, 2, 8, 3, 7, 10};
    for (size_t step = 0; step < std::size(writes); ++step) {
        SCOPED_TRACE(step);
        auto in = bytes(writes[step], next_in);
        ASSERT_EQ(ring.write(in.data(), in.size()), 0u);
        next_in = static_cast<uint8_t>(next_in + in.size());
        auto out = read_all(ring, reads[step]);
        for (uint8_t b : out) EXPECT_EQ(b, next_out++);
        EXPECT_EQ(ring.available() + ring.free_space(), 10u);
    }
    EXPECT_EQ(next_out, next_in);
    EXPECT_EQ(ring.available(), 0u);
}

TEST(JitterRing, OverflowDropsTheNewestBytesAndKeepsTheOldest) {
    JitterRing ring(2000);
    auto old = bytes(1000, 1);
    ASSERT_EQ(ring.write(old.data(), old.size()), 0u);
    auto payload = bytes(1400, 100);
    EXPECT_EQ(ring.write(payload.data(), payload.size()), 400u);
    EXPECT_EQ(ring.available(), 2000u);
    EXPECT_EQ(ring.write(payload.data(), 1), 1u);  // full: everything dropped

    auto out = read_all(ring, 5000);
    ASSERT_EQ(out.size(), 2000u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 1000), old);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1000, out.end()),
              std::vector<uint8_t>(payload.begin(), payload.begin() + 1000));
}

TEST(JitterRing, ByteExactReadsMayEndInsideAFrame) {
    JitterRing ring(8);
    auto in = bytes(5, 0);
    ring.write(in.data(), in.size());
    EXPECT_EQ(read_all(ring, 3), bytes(3, 0));
    EXPECT_EQ(ring.available(), 2u);
    EXPECT_EQ(ring.free_space(), 6u);
}

TEST(JitterRing, ZeroCapacityDropsEverything) {
    JitterRing ring(0);
    uint8_t b[3] = {1, 2, 3};
    EXPECT_EQ(ring.write(b, 3), 3u);
    EXPECT_EQ(ring.read(b, 3), 0u);
}

// An output device that has just started may pull its first audio a second or
// more later: meanwhile the newest audio gives way to nothing, the oldest to it.
TEST(JitterRing, WhileAReaderIsExpectedTheOldestGivesWayAndItsFirstReadKeepsTheNewest) {
    JitterRing ring(10);
    auto first = bytes(8, 0);
    ring.write(first.data(), first.size());
    EXPECT_EQ(ring.make_room(4, 2), 0u) << "nobody expected: a full ring drops what does not fit";

    const uint64_t ticket = ring.expect_reader();
    EXPECT_EQ(ring.make_room(2, 2), 0u) << "fits as it is";
    EXPECT_EQ(ring.make_room(3, 2), 2u) << "whole units of the oldest: 0 and 1";
    auto next = bytes(4, 8);  // 8..11 after 2..7: across the end of the storage
    EXPECT_EQ(ring.write(next.data(), next.size()), 0u);
    EXPECT_EQ(ring.make_room(20, 2), 10u) << "never more than there is";
    auto newest = bytes(10, 20);
    ring.write(newest.data(), newest.size());

    EXPECT_EQ(ring.trim_to_newest(6, ticket), 4u);
    EXPECT_EQ(read_all(ring, 10), bytes(6, 24));
    ring.write(first.data(), first.size());
    EXPECT_EQ(ring.make_room(4, 2), 0u) << "read once: no longer expected";
    EXPECT_EQ(ring.trim_to_newest(100, ticket), 0u) << "nothing beyond what is kept";
}

TEST(JitterRing, OnlyTheLatestExpectedReaderEndsTheExpectation) {
    JitterRing ring(8);
    const uint64_t replaced = ring.expect_reader();
    const uint64_t latest = ring.expect_reader();
    auto full = bytes(8, 0);
    ring.write(full.data(), full.size());
    EXPECT_EQ(ring.trim_to_newest(6, replaced), 2u) << "an older device still reads what it is given";
    ring.forget_reader(replaced);
    EXPECT_EQ(ring.make_room(4, 2), 2u) << "the latest one is still expected";
    ring.forget_reader(latest);
    EXPECT_EQ(ring.make_room(8, 2), 0u) << "a device that never started is given up";
}

TEST(JitterRingCapacity, FollowsPrefillAndFormatIn64Bits) {
    struct Row {
        uint32_t prefill_ms, rate;
        uint8_t channels;
        uint64_t bytes;
    };
    const Row rows[] = {
        {50, 48000, 2, 48000},                          // 250 ms
        {21, 44100, 2, 44100ull * 2 * 2 * 105 / 1000},  // 18522: not whole 4-byte frames
        {2, 48000, 2, 19200},                           // at least 100 ms
        {20, 48000, 1, 9600},                           // exactly 100 ms
        {500, 384000, 32, 61440000},                    // the largest accepted format
        {50, 0x80000000u, 2, 2147483648ull},            // a 32-bit product would be 0 here
        {500, 0xFFFFFFFFu, 255, 2500ull * (255ull * 0xFFFFFFFFu) * 2 / 1000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.prefill_ms << " ms " << r.rate << " Hz " << int{r.channels} << " ch");
        EXPECT_EQ(jitter_ring_capacity(r.prefill_ms, r.rate, r.channels), r.bytes);
    }
}

TEST(JitterRingPrefill, WholeFramesOfTheStreamFormat) {
    struct Row {
        uint32_t prefill_ms, rate;
        uint8_t channels;
        uint64_t bytes;
    };
    const Row rows[] = {
        {50, 48000, 2, 9600},
        {21, 44100, 2, 926 * 4},  // 926.1 frames: whole frames only
        {2, 44100, 1, 88 * 2},
        {500, 384000, 32, 192000ull * 64},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.prefill_ms << " ms " << r.rate << " Hz " << int{r.channels} << " ch");
        EXPECT_EQ(jitter_ring_prefill_bytes(r.prefill_ms, r.rate, r.channels), r.bytes);
    }
}

TEST(JitterRingPrefill, TheWaitEndsWithTheWriteThatFillsItOrAtItsTimeout) {
    JitterRing ring(64);
    const uint8_t chunk[16] = {};
    EXPECT_FALSE(ring.wait_for_fill(1, std::chrono::milliseconds(20)));

    std::thread writer([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ring.write(chunk, sizeof chunk);
        }
    });
    // Two writes are not the fill; the third is, long before the time-out.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ring.wait_for_fill(48, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_GE(ring.available(), 48u);
    writer.join();
    EXPECT_TRUE(ring.wait_for_fill(48, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tw
