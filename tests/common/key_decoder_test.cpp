#include "common/console/key_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

// The keys a run of bytes gives when nothing more follows it.
std::vector<Key> decode(const std::string& bytes) {
    KeyDecoder d;
    std::vector<Key> keys;
    for (char b : bytes) {
        // The cast keeps a high byte such as 0xe9 from turning negative where char is signed.
        if (auto k = d.feed(static_cast<unsigned char>(b))) keys.push_back(*k);
    }
    // A lone Esc becomes the Esc key only here, and a sequence cut off after "[2" becomes a key
    // without a character.
    if (d.in_sequence()) keys.push_back(d.pause());
    return keys;
}

Key ch(unsigned char c) { return {KeyKind::character, c}; }
const Key kUp{KeyKind::up, 0};
const Key kDown{KeyKind::down, 0};
const Key kLeft{KeyKind::left, 0};
const Key kRight{KeyKind::right, 0};
const Key kNone{KeyKind::character, 0};  // a key without a character
const Key kEsc = ch(27);

std::string show(const std::vector<Key>& keys) {
    std::string s;
    for (const Key& k : keys) s += "(" + std::to_string(int(k.kind)) + "," + std::to_string(int(k.ch)) + ")";
    return s;
}

TEST(KeyDecoder, BytesToKeys) {
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<Key> keys;
    };
    // Esc directly after Esc releases the first as a key of its own, but Esc after "\x1b[" drops
    // the begun sequence without a key.
    const std::vector<Row> rows = {
        {"letter", "q", {ch('q')}},
        {"CSI arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {kUp, kDown, kRight, kLeft}},
        {"SS3 arrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {kUp, kDown, kRight, kLeft}},
        {"arrow with a modifier", "\x1b[1;5A", {kUp}},
        {"lone Esc", "\x1b", {kEsc}},
        {"two Esc presses", "\x1b\x1b", {kEsc, kEsc}},
        {"Esc then an arrow", "\x1b\x1b[B", {kEsc, kDown}},
        {"Enter as CR and LF", "\r\n", {ch(13), ch(10)}},
        {"Ctrl+C is a character", "\x03", {ch(3)}},
        // Whole sequences are swallowed: their digits and letters are no keys.
        {"Delete", "\x1b[3~", {kNone}},
        {"F1 and F5", "\x1bOP\x1b[15~", {kNone, kNone}},
        {"F1 and F5 of the Linux console", "\x1b[[A\x1b[[Eq", {kNone, kNone, ch('q')}},
        {"Delete then a digit", "\x1b[3~5", {kNone, ch('5')}},
        {"Alt chord", "\x1bq", {kNone}},
        {"keys in a row", "\x1b[Aq\x1b[B1", {kUp, ch('q'), kDown, ch('1')}},
        // A sequence broken off by a byte that cannot belong to it: that byte is its own key.
        {"broken by Enter", "\x1b[1\r", {ch(13)}},
        {"broken by Esc", "\x1b[\x1b[A", {kUp}},
        {"cut off by a pause", "\x1b[2", {kNone}},
        {"high byte", "\xe9", {ch(0xe9)}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<Key> got = decode(r.bytes);
        EXPECT_EQ(got, r.keys) << show(got);
    }
}

TEST(KeyDecoder, WaitsOnlyInsideASequence) {
    KeyDecoder d;
    EXPECT_FALSE(d.in_sequence());
    EXPECT_FALSE(d.feed(27).has_value());
    EXPECT_TRUE(d.in_sequence());
    EXPECT_FALSE(d.feed('[').has_value());
    EXPECT_TRUE(d.in_sequence());
    // The final byte returns the key at once, with no pause needed.
    EXPECT_EQ(d.feed('B'), kDown);
    EXPECT_FALSE(d.in_sequence());
}

}  // namespace
}  // namespace tw
