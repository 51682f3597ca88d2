// Whole frames out of arbitrary record chunks, and the zero fill after a short pull.
#include "common/audio/pcm_frames.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tw {
namespace {

// One chunk as a record stream hands it out: bytes, or a hole of that many bytes.
struct Chunk {
    std::vector<uint8_t> bytes;
    // Non-zero only when bytes is empty; a chunk is never both.
    size_t hole = 0;
};

Chunk data(std::vector<uint8_t> b) { return Chunk{std::move(b), 0}; }
Chunk hole(size_t n) { return Chunk{{}, n}; }

// Consecutive values make lost or reordered bytes visible: counting(8) followed by counting(4, 9)
// reads as 1 to 12.
std::vector<uint8_t> counting(size_t n, uint8_t from = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
    return v;
}

TEST(FrameAssembler, DeliversWholeFramesWhateverTheChunking) {
    struct Case {
        const char* name;
        uint32_t channels;
        std::vector<Chunk> chunks;
        std::vector<size_t> calls;  // frames per callback call
        std::vector<uint8_t> out;   // every byte delivered, in order
    };
    // A frame is 2 bytes times the channels. With two channels, two chunks of 6 bytes give three
    // calls: the first chunk yields one frame and leaves 2 bytes, the next 2 bytes complete the
    // second frame, and the last 4 pass as the third. Completing a partial frame thus takes a call
    // of its own. In the three-way split the byte 3 is left waiting, so only {1, 2} comes out.
    const std::vector<Case> cases = {
        {"aligned chunks pass as they are", 2, {data(counting(8)), data(counting(4, 9))}, {2, 1}, counting(12)},
        {"a hole is zeros", 2, {hole(8)}, {2}, std::vector<uint8_t>(8, 0)},
        {"a frame split across chunks", 2, {data(counting(6)), data(counting(6, 7))}, {1, 1, 1}, counting(12)},
        {"a frame split three ways", 1, {data({1}), data({}), data({2, 3})}, {1}, {1, 2}},
        {"a hole completes a partial frame", 2, {data(counting(3)), hole(5)}, {1, 1}, {1, 2, 3, 0, 0, 0, 0, 0}},
        {"data completes a hole's partial frame", 1, {hole(3), data({7, 8, 9})}, {1, 1, 1}, {0, 0, 0, 7, 8, 9}},
        {"a tail shorter than a frame waits", 4, {data(counting(7))}, {}, {}},
        {"empty chunks do nothing", 2, {data({}), hole(0)}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new assembler for each case, since leftover bytes carry over from one push to the
        // next.
        FrameAssembler assembler(c.channels);
        std::vector<size_t> calls;
        std::vector<uint8_t> out;
        auto deliver = [&](const int16_t* samples, size_t frames) {
            calls.push_back(frames);
            auto* b = reinterpret_cast<const uint8_t*>(samples);
            out.insert(out.end(), b, b + frames * 2 * c.channels);
        };
        for (const Chunk& ch : c.chunks) {
            // A null pointer with a count stands for a hole. An empty data chunk takes this path
            // with a count of 0 and must deliver nothing.
            if (ch.hole || ch.bytes.empty())
                assembler.push(nullptr, ch.hole, deliver);
            else
                assembler.push(ch.bytes.data(), ch.bytes.size(), deliver);
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(out, c.out);
    }
}

TEST(FrameAssembler, PassesAlignedDataWithoutCopyAndCopiesMisalignedData) {
    // The alignment makes buffer even and buffer + 1 odd, and 17 bytes leave room for 16 from the
    // odd address.
    alignas(8) uint8_t buffer[17];
    for (int i = 0; i < 17; ++i) buffer[i] = static_cast<uint8_t>(i);
    FrameAssembler assembler(2);
    const int16_t* seen = nullptr;
    std::vector<uint8_t> out;
    auto deliver = [&](const int16_t* samples, size_t frames) {
        seen = samples;
        auto* b = reinterpret_cast<const uint8_t*>(samples);
        out.assign(b, b + frames * 4);
    };
    // 8 bytes are two whole frames, so nothing is left over to shift the next push.
    assembler.push(buffer, 8, deliver);
    // The same address proves that the samples were passed on without a copy.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(seen), buffer);

    // Odd address: the callback still gets aligned samples with the same bytes.
    assembler.push(buffer + 1, 16, deliver);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(seen) % alignof(int16_t), 0u);
    // deliver replaces out on each call, so this also needs the four frames to come in one call.
    EXPECT_EQ(out, std::vector<uint8_t>(buffer + 1, buffer + 17));
}

TEST(FrameAssembler, HolesStaySilentAfterTheCallbackSawThem) {
    // The zero buffer is reused; a larger hole after a smaller one is zero throughout.
    FrameAssembler assembler(1);
    bool all_zero = true;
    auto deliver = [&](const int16_t* samples, size_t frames) {
        for (size_t i = 0; i < frames; ++i) all_zero = all_zero && samples[i] == 0;
    };
    // Sizes are in bytes: 10, 1000 and again 10 mono samples, with no partial frame in between.
    assembler.push(nullptr, 20, deliver);
    assembler.push(nullptr, 2000, deliver);
    assembler.push(nullptr, 20, deliver);
    EXPECT_TRUE(all_zero);
}

TEST(PullFrames, ZeroesWhatTheCallbackDidNotWrite) {
    struct Case {
        const char* name;
        size_t returns;  // what the callback claims
        bool null_callback;
        size_t got;
        size_t pulled_frames;  // frames that keep the callback's data
    };
    const Case cases[] = {
        {"full", 4, false, 4, 4},       {"half", 2, false, 2, 2},
        {"nothing", 0, false, 0, 0},    {"claims too much", 9, false, 4, 4},
        {"no callback", 0, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> out(4 * 2, 0x5555);
        PullCallback pull;
        if (!c.null_callback) {
            pull = [&](int16_t* buf, size_t frames) {
                EXPECT_EQ(frames, 4u);
                for (size_t i = 0; i < frames * 2; ++i) buf[i] = 7;
                return c.returns;
            };
        }
        EXPECT_EQ(pull_frames(pull, out.data(), 4, 2), c.got);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i], i < c.pulled_frames * 2 ? 7 : 0) << "sample " << i;
        }
    }
}

}  // namespace
}  // namespace tw
