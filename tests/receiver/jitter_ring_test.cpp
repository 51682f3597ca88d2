#include "receiver/jitter_ring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace tw {
namespace {

// The values wrap from 255 to 0, so long patterns repeat every 256 bytes.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// The read finishes before resize trims the buffer to the count returned, so a short read gives a
// short vector.
std::vector<uint8_t> read_all(JitterRing& ring, size_t max) {
    std::vector<uint8_t> out(max);
    out.resize(ring.read(out.data(), max));
    return out;
}

// Writes as the receive thread makes them: whole frames of `frame` bytes.
JitterRing::UnitWrite write(JitterRing& ring, const std::vector<uint8_t>& in, size_t frame) {
    return ring.write_units(in.data(), in.size(), frame);
}

void expect_write(JitterRing::UnitWrite w, size_t skipped, size_t dropped) {
    EXPECT_EQ(w.skipped, skipped);
    EXPECT_EQ(w.dropped, dropped);
}

TEST(JitterRing, StartsEmptyAndReadsNothing) {
    JitterRing ring(16);
    EXPECT_EQ(ring.capacity(), 16u);
    EXPECT_EQ(ring.available(), 0u);
    uint8_t b[4] = {9, 9, 9, 9};
    EXPECT_EQ(ring.read(b, sizeof b), 0u);
    EXPECT_EQ(b[0], 9);
    expect_write(write(ring, bytes(16, 0), 4), 0, 0);  // all of it is room
    EXPECT_EQ(ring.available(), 16u);
}

TEST(JitterRing, WritesAndReadsAcrossTheEnd) {
    // Positions walk round the ring many times; every byte comes out once, in order.
    JitterRing ring(10);
    uint8_t next_in = 0, next_out = 0;
    const size_t writes[] = {6, 4, 6, 4, 8, 2, 6, 6, 8};  // whole 2-byte frames
    const size_t reads[] = {4, 6, 5, 5, 2, 8, 3, 7, 10};
    for (size_t step = 0; step < std::size(writes); ++step) {
        SCOPED_TRACE(step);
        auto in = bytes(writes[step], next_in);
        expect_write(write(ring, in, 2), 0, 0);
        next_in = static_cast<uint8_t>(next_in + in.size());
        auto out = read_all(ring, reads[step]);
        for (uint8_t b : out) EXPECT_EQ(b, next_out++);
        EXPECT_EQ(ring.available(), size_t{next_in} - next_out);
    }
    EXPECT_EQ(next_out, next_in);
    EXPECT_EQ(ring.available(), 0u);
}

TEST(JitterRing, OverflowDropsTheNewestBytesAndKeepsTheOldest) {
    JitterRing ring(2000);
    auto old = bytes(1000, 1);
    expect_write(write(ring, old, 4), 0, 0);
    auto payload = bytes(1400, 100);
    expect_write(write(ring, payload, 4), 0, 400);
    EXPECT_EQ(ring.available(), 2000u);
    expect_write(write(ring, bytes(4, 7), 4), 0, 4);  // full: everything dropped

    auto out = read_all(ring, 5000);
    ASSERT_EQ(out.size(), 2000u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 1000), old);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1000, out.end()),
              std::vector<uint8_t>(payload.begin(), payload.begin() + 1000));

    // Room for less than a frame takes none of it.
    JitterRing odd(10);
    expect_write(write(odd, bytes(8, 0), 4), 0, 0);
    expect_write(write(odd, bytes(4, 8), 4), 0, 4);
    EXPECT_EQ(read_all(odd, 10), bytes(8, 0));
}

TEST(JitterRing, ByteExactReadsMayEndInsideAFrame) {
    JitterRing ring(8);
    expect_write(write(ring, bytes(8, 0), 4), 0, 0);
    EXPECT_EQ(read_all(ring, 3), bytes(3, 0));
    EXPECT_EQ(ring.available(), 5u);
    expect_write(write(ring, bytes(4, 100), 4), 0, 4);  // 3 bytes of room: no frame
    EXPECT_EQ(read_all(ring, 1), bytes(1, 3));
    expect_write(write(ring, bytes(4, 100), 4), 0, 0);  // 4 bytes: one frame
    std::vector<uint8_t> rest = bytes(4, 4);
    for (uint8_t b : bytes(4, 100)) rest.push_back(b);
    EXPECT_EQ(read_all(ring, 8), rest);
}

TEST(JitterRing, ZeroCapacityDropsEverything) {
    JitterRing ring(0);
    const std::vector<uint8_t> b = {1, 2, 3, 4};
    expect_write(write(ring, b, 2), 0, 4);
    ring.expect_reader();
    expect_write(write(ring, b, 2), 0, 4);
    uint8_t out[4];
    EXPECT_EQ(ring.read(out, 4), 0u);
}

// An output device that has just started may pull its first audio a second or
// more later: meanwhile the newest audio gives way to nothing, the oldest to it.
TEST(JitterRing, WhileAReaderIsExpectedTheOldestGivesWayAndItsFirstReadKeepsTheNewest) {
    JitterRing ring(10);  // two and a half stereo frames
    expect_write(write(ring, bytes(8, 0), 4), 0, 0);
    {
        SCOPED_TRACE("nobody expected: a frame that does not fit is dropped");
        expect_write(write(ring, bytes(4, 50), 4), 0, 4);
    }

    const uint64_t ticket = ring.expect_reader();
    EXPECT_EQ(read_all(ring, 4), bytes(4, 0)) << "the device that plays reads on";
    {
        SCOPED_TRACE("fits as it is, across the end of the storage");
        expect_write(write(ring, bytes(4, 8), 4), 0, 0);
    }
    {
        SCOPED_TRACE("whole frames of the oldest give way: 4 to 7 for 2 bytes short");
        expect_write(write(ring, bytes(4, 12), 4), 4, 0);
    }
    {
        SCOPED_TRACE("never more than there is; what still does not fit goes from the end");
        expect_write(write(ring, bytes(20, 20), 4), 8, 12);
    }

    EXPECT_EQ(ring.trim_to_newest(4, ticket), 4u);
    EXPECT_EQ(read_all(ring, 10), bytes(4, 24));
    expect_write(write(ring, bytes(8, 0), 4), 0, 0);
    {
        SCOPED_TRACE("read once: no longer expected");
        expect_write(write(ring, bytes(4, 50), 4), 0, 4);
    }
    EXPECT_EQ(ring.trim_to_newest(100, ticket), 0u) << "nothing beyond what is kept";
}

TEST(JitterRing, OnlyTheLatestExpectedReaderEndsTheExpectation) {
    JitterRing ring(8);
    const uint64_t replaced = ring.expect_reader();
    const uint64_t latest = ring.expect_reader();
    expect_write(write(ring, bytes(8, 0), 2), 0, 0);
    EXPECT_EQ(ring.trim_to_newest(6, replaced), 2u) << "an older device still reads what it is given";
    ring.forget_reader(replaced);
    {
        SCOPED_TRACE("the latest one is still expected");
        expect_write(write(ring, bytes(4, 8), 2), 2, 0);
    }
    ring.forget_reader(latest);
    {
        SCOPED_TRACE("a device that never started is given up");
        expect_write(write(ring, bytes(8, 12), 2), 0, 8);
    }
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
            ring.write_units(chunk, sizeof chunk, 4);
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
