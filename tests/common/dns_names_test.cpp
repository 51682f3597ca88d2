#include "common/mdns/dns_names.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tw {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<uint8_t>(v));
    return b;
}

// Writes neither the closing zero nor a pointer, so the caller must end the name. The length is
// not checked, and a real label has at most 63 bytes.
void append_label(Bytes& b, const std::string& label) {
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
}

// Decodes a name from a buffer holding exactly the message, so that any read
// past its end shows up under AddressSanitizer.
std::string decode(const Bytes& msg, size_t& offset, size_t out_capacity = 256) {
    std::vector<uint8_t> exact(msg);
    // Keeps at least one byte so that data() is usable, while the reader is still told the true
    // capacity, even 0.
    std::vector<char> out(out_capacity ? out_capacity : 1);
    // The copy is made before out, the buffer that the name is decoded into, goes away.
    return std::string(mdns_extract_name(exact.data(), exact.size(), offset, out.data(), out_capacity));
}

TEST(NameWriter, WritesLabelsAndCompressesSuffixes) {
    uint8_t msg[64] = {};
    MdnsNameTable table{};
    // Offset 12 is where the first name stands after a DNS header. The labels start at 12, 14 and
    // 16, and the name ends at 23.
    uint8_t* p = mdns_write_name(msg, sizeof msg, msg + 12, "a.b.local", &table);
    const Bytes first = bytes_of({1, 'a', 1, 'b', 5, 'l', 'o', 'c', 'a', 'l', 0});
    ASSERT_EQ(p, msg + 12 + first.size());
    EXPECT_EQ(Bytes(msg + 12, p), first);
    // One entry per label, each standing for the suffix from there on: a.b.local, b.local and
    // local.
    EXPECT_EQ(table.count, 3u);

    uint8_t* q = mdns_write_name(msg, sizeof msg, p, "c.b.local.", &table);
    // Two bytes for the label c and two for the pointer. The closing dot in the input makes no
    // difference to the match.
    ASSERT_EQ(q, p + 4);
    EXPECT_EQ(Bytes(p, q), bytes_of({1, 'c', 0xC0, 0x0E}));  // b.local starts at offset 14

    // The whole name again is one pointer; the same name in other letter case is not compressed.
    uint8_t* r = mdns_write_name(msg, sizeof msg, q, "a.b.local", &table);
    EXPECT_EQ(Bytes(q, r), bytes_of({0xC0, 0x0C}));
    uint8_t* s = mdns_write_name(msg, sizeof msg, r, "A.B.LOCAL", &table);
    // Written in full, 11 bytes, because a pointer would make the name read back in the other
    // letter case.
    EXPECT_EQ(s - r, 11);

    // Every name reads back as written.
    for (size_t off : {size_t{12}, static_cast<size_t>(p - msg), static_cast<size_t>(q - msg)}) {
        // The third offset, 27, holds nothing but a pointer, so this also covers a name without
        // labels of its own.
        size_t o = off;
        std::string name = decode(Bytes(msg, s), o);
        EXPECT_TRUE(name == "a.b.local." || name == "c.b.local.") << name;
    }
}

TEST(NameWriter, WithoutTableNothingIsCompressed) {
    uint8_t msg[64] = {};
    uint8_t* p = mdns_write_name(msg, sizeof msg, msg, "x.local", nullptr);
    uint8_t* q = mdns_write_name(msg, sizeof msg, p, "x.local", nullptr);
    EXPECT_EQ(q - p, p - msg);
    // The empty name and a lone dot both mean the root, which is a single zero byte.
    EXPECT_EQ(mdns_write_name(msg, sizeof msg, msg, "", nullptr), msg + 1);
    EXPECT_EQ(mdns_write_name(msg, sizeof msg, msg, ".", nullptr), msg + 1);
    EXPECT_EQ(msg[0], 0);
}

TEST(NameWriter, TableKeepsOnlyTheLastSixteenLabels) {
    uint8_t msg[512] = {};
    MdnsNameTable table{};
    uint8_t* p = mdns_write_name(msg, sizeof msg, msg, "first.local", &table);
    // Sixteen more labels push both labels of first.local out of the table.
    for (int i = 0; i < 8; ++i)
        p = mdns_write_name(msg, sizeof msg, p, "n" + std::to_string(i) + ".m" + std::to_string(i), &table);
    EXPECT_EQ(table.count, 16u);
    EXPECT_EQ(table.next, 2u);
    uint8_t* q = mdns_write_name(msg, sizeof msg, p, "first.local", &table);
    EXPECT_EQ(q - p, 13) << "written in full again";
    // A name among the last sixteen is still found.
    uint8_t* r = mdns_write_name(msg, sizeof msg, q, "n7.m7", &table);
    EXPECT_EQ(r - q, 2);
}

TEST(NameWriter, RejectsLabelsThatCannotBeOneDnsLabel) {
    uint8_t msg[512];
    const std::string l63(63, 'x');
    const std::string l64(64, 'x');
    struct Row {
        std::string name;
        bool ok;
    };
    const Row rows[] = {{l63 + ".local", true}, {l64 + ".local", false}, {"a..local", false},
                        {".local", false},      {"a.local..", false},    {"local", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::memset(msg, 0xAB, sizeof msg);
        uint8_t* p = mdns_write_name(msg, sizeof msg, msg, r.name, nullptr);
        EXPECT_EQ(p != nullptr, r.ok);
    }
}

TEST(NameWriter, NeverWritesPastItsCapacity) {
    const std::string name = "studio._Tidewhistler._udp.local.";
    uint8_t full[128];
    MdnsNameTable t0{};
    uint8_t* end = mdns_write_name(full, sizeof full, full, name, &t0);
    ASSERT_NE(end, nullptr);
    const size_t need = static_cast<size_t>(end - full);
    for (size_t cap = 0; cap <= need + 1; ++cap) {
        SCOPED_TRACE(cap);
        uint8_t buf[160];
        std::memset(buf, 0xAB, sizeof buf);
        MdnsNameTable t{};
        uint8_t* p = mdns_write_name(buf, cap, buf, name, &t);
        EXPECT_EQ(p != nullptr, cap >= need);
        for (size_t i = cap; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xAB) << "byte " << i;
    }
    // A position outside the message is refused; the array is larger than the
    // message so that every position formed here is a valid pointer.
    uint8_t buf[16];
    std::memset(buf, 0xAB, sizeof buf);
    EXPECT_EQ(mdns_write_name(buf, 8, nullptr, "a", nullptr), nullptr);
    EXPECT_EQ(mdns_write_name(buf, 8, buf + 9, "a", nullptr), nullptr);
    EXPECT_EQ(mdns_write_name(buf + 4, 8, buf + 2, "a", nullptr), nullptr);
    for (size_t i = 0; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xAB) << "byte " << i;
}

TEST(NameReader, DecodesLabelsAndFollowsPointers) {
    Bytes msg(12, 0);
    append_label(msg, "b");
    append_label(msg, "local");
    msg.push_back(0);  // b.local at 12
    // The first name takes 9 bytes from offset 12, so this one starts at 21.
    const size_t second = msg.size();
    append_label(msg, "host");
    msg.push_back(0xC0);
    msg.push_back(12);
    msg.push_back(0x77);  // bytes after the name are not part of it

    size_t off = second;
    EXPECT_EQ(decode(msg, off), "host.b.local.");
    // Four letters with their length byte and the two pointer bytes make 7. What the pointer leads
    // to does not count towards the end.
    EXPECT_EQ(off, second + 7) << "the end is right after the first pointer";
    off = 12;
    EXPECT_EQ(decode(msg, off), "b.local.");
    EXPECT_EQ(off, 21u);
    off = 12;
    // Skipping must find the same end as decoding, since the message readers rely on it to reach
    // the next field.
    ASSERT_TRUE(mdns_skip_name(msg.data(), msg.size(), off));
    EXPECT_EQ(off, 21u);
}

// An empty result is the sign of an invalid name, as even a valid short name decodes to at least
// one label and a dot here. The unchanged offset lets a caller see that nothing was consumed.
TEST(NameReader, InvalidNamesDecodeEmptyAndLeaveTheOffset) {
    struct Row {
        const char* what;
        Bytes msg;
        size_t offset;
    };
    Bytes self = bytes_of({0xC0, 0x00});
    // The pointer leads to offset 9 in a message of 4 bytes.
    Bytes beyond = bytes_of({1, 'a', 0xC0, 0x09});
    Bytes half_pointer = bytes_of({1, 'a', 0xC0});
    Bytes long_label = bytes_of({5, 'a', 'b'});
    Bytes no_end = bytes_of({1, 'a', 1, 'b'});
    // Each trip round the loop adds a label, and the count of pointers in a row starts again after
    // a label, so it is the limit on labels that has to end this one.
    Bytes label_loop = bytes_of({1, 'a', 0xC0, 0x00});
    const Row rows[] = {
        {"pointer to itself", self, 0},
        {"pointer past the end", beyond, 0},
        {"pointer cut in half", half_pointer, 0},
        {"label past the end", long_label, 0},
        {"no terminating byte", no_end, 0},
        {"loop through a label", label_loop, 0},
        {"offset at the end", no_end, 4},
        {"offset beyond the end", no_end, 100},
        {"empty message", Bytes{}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        size_t off = r.offset;
        EXPECT_EQ(decode(r.msg, off), "");
        EXPECT_EQ(off, r.offset);
        // Skipping must refuse the same names, so it cannot just step over a pointer without
        // checking where it leads.
        EXPECT_FALSE(mdns_skip_name(r.msg.data(), r.msg.size(), off));
        EXPECT_EQ(off, r.offset);
    }
}

// Both limits are tested at their edge: 16 pointers in a row and 64 labels pass, one more of
// either fails. Together they bound the work that a hostile or broken name can cause.
TEST(NameReader, BoundsPointerChainsAndLabelCounts) {
    // A chain of n pointers in a row, each to the next, ending in "x.".
    auto chain = [](int pointers) {
        Bytes msg;
        for (int i = 0; i < pointers; ++i) {
            // Taken before the two pointer bytes are added, so it is the offset right behind them:
            // the pointer at 0 leads to 2, the next to 4.
            const size_t next = msg.size() + 2;
            msg.push_back(static_cast<uint8_t>(0xC0 | (next >> 8)));
            msg.push_back(static_cast<uint8_t>(next & 0xFF));
        }
        append_label(msg, "x");
        msg.push_back(0);
        return msg;
    };
    // n labels, the last ending in a zero byte.
    auto labels = [](int n) {
        Bytes msg;
        for (int i = 0; i < n; ++i) append_label(msg, "l");
        msg.push_back(0);
        return msg;
    };
    struct Row {
        const char* what;
        Bytes msg;
        bool valid;
    };
    const Row rows[] = {
        {"16 pointers in a row", chain(16), true},
        {"17 pointers in a row", chain(17), false},
        {"64 labels", labels(64), true},
        {"65 labels", labels(65), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        size_t off = 0;
        const std::string name = decode(r.msg, off);
        EXPECT_EQ(!name.empty(), r.valid);
    }
    size_t off = 0;
    EXPECT_EQ(decode(labels(64), off), [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "l.";
        return s;
    }());
    // Pointers between labels count afresh after each label: 16 per hop is allowed.
    Bytes hops;
    append_label(hops, "a");
    for (int i = 0; i < 16; ++i) {
        // The pointers stand at 2, 4 and so on up to 32, and the last leads to 34, where b starts.
        // Offsets this small fit in the second byte, so the first can be a plain 0xC0.
        const size_t next = hops.size() + 2;
        hops.push_back(0xC0);
        hops.push_back(static_cast<uint8_t>(next));
    }
    append_label(hops, "b");
    hops.push_back(0);
    off = 0;
    EXPECT_EQ(decode(hops, off), "a.b.");
}

// Five labels of 63 letters would decode to 5 * 64 = 320 characters, and 256 hold exactly four of
// them with their dots. The offset still moves to 321, behind the closing zero, so parsing can go
// on after a cut name.
TEST(NameReader, CutsAtTheOutputCapacityButMovesToTheTrueEnd) {
    Bytes msg;
    for (int i = 0; i < 5; ++i) append_label(msg, std::string(63, static_cast<char>('a' + i)));
    msg.push_back(0);
    size_t off = 0;
    const std::string name = decode(msg, off, 256);
    EXPECT_EQ(name.size(), 256u);
    EXPECT_EQ(name.substr(0, 64), std::string(63, 'a') + ".");
    EXPECT_EQ(name.substr(192), std::string(63, 'd') + ".");
    EXPECT_EQ(off, msg.size());
    off = 0;
    // The cut may fall inside a label, and then no dot is added.
    EXPECT_EQ(decode(msg, off, 10), std::string(10, 'a'));
    EXPECT_EQ(off, msg.size());
}

TEST(NameReader, ComparesIgnoringCase) {
    Bytes msg;
    append_label(msg, "_Services");
    append_label(msg, "_DNS-SD");
    append_label(msg, "_udp");
    append_label(msg, "local");
    msg.push_back(0);
    EXPECT_TRUE(mdns_name_equals_nocase(msg.data(), msg.size(), 0, "_services._dns-sd._udp.local"));
    EXPECT_TRUE(mdns_name_equals_nocase(msg.data(), msg.size(), 0, "_services._dns-sd._udp.local."));
    // A name that is just the beginning of the other does not match, in either direction.
    EXPECT_FALSE(mdns_name_equals_nocase(msg.data(), msg.size(), 0, "_services._dns-sd._udp"));
    EXPECT_FALSE(mdns_name_equals_nocase(msg.data(), msg.size(), 0, "_services._dns-sd._udp.local.x"));
    // Dropping the last byte removes the closing zero, and an invalid name equals nothing even if
    // its labels match.
    EXPECT_FALSE(mdns_name_equals_nocase(msg.data(), msg.size() - 1, 0, "_services._dns-sd._udp.local"));
}

// Random names, mutated and cut: decoding stays inside the message and ends.
TEST(NameReader, SurvivesMutatedAndTruncatedNames) {
    std::mt19937 rng(1234);
    uint8_t base[300];
    MdnsNameTable table{};
    uint8_t* p = base + 12;
    // Shared endings make the writer produce pointers, and the repeated last name becomes nothing
    // but a pointer, so the damage hits labels and pointers alike.
    for (const char* n : {"a.b.local", "host.b.local", "x._Tidewhistler._udp.local", "host.b.local"}) {
        p = mdns_write_name(base, sizeof base, p, n, &table);
        ASSERT_NE(p, nullptr);
    }
    const size_t size = static_cast<size_t>(p - base);
    for (int iter = 0; iter < 20000; ++iter) {
        Bytes msg(base, base + size);
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            const size_t at = rng() % msg.size();
            // About a third of the changes plant the first byte of a pointer, the rest any byte.
            msg[at] = (rng() % 3 == 0) ? static_cast<uint8_t>(0xC0 | (rng() % 2)) : static_cast<uint8_t>(rng());
        }
        msg.resize(rng() % (msg.size() + 1));
        // Steps of 1 to 7 bytes start the decoding in the middle of labels and pointers too. A
        // message cut to nothing skips the loop.
        for (size_t start = 0; start < msg.size(); start += 1 + rng() % 7) {
            size_t off = start;
            const std::string name = decode(msg, off);
            // Holds for valid and invalid names alike, as a failed decode leaves the offset at
            // start.
            ASSERT_LE(off, msg.size());
            ASSERT_LE(name.size(), 256u);
        }
    }
}

}  // namespace
}  // namespace tw
