/*
 * Checks which texts pass as a UUID, lower-case hex with dashes at 8, 13, 18 and 23 in exactly 36
 * bytes, and that generated ones pass that check, carry the version 4 marks and do not repeat,
 * within one thread or across several.
 */
#include "common/identity/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tw {
namespace {

TEST(IsValidUuid, Form) {
    struct Row {
        std::string text;
        bool valid;
    };
    // The row built with an explicit length has 36 bytes with a NUL in the last place, so its
    // length is right and only the check of that byte can reject it.
    const Row rows[] = {
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", false},   // upper case
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", false},   // not hex
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9 ", false},  // 37 bytes
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false},    // 35 bytes
        {"0f1e2d3c44b5a-4978-8695-a4b3c2d1e0f9", false},   // no dash at 8
        {"0f1e2d3c-4b5a-4978-8695a-4b3c2d1e0f9", false},   // dash moved from 23
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0-9", false},   // dash where a digit goes
        {std::string("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f\0", 36), false},
        {"", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(is_valid_uuid(r.text), r.valid);
    }
}

TEST(NewUuidV4, VersionVariantAndUniqueness) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        std::string u = new_uuid_v4();
        ASSERT_TRUE(is_valid_uuid(u)) << u;
        // Index 14 opens the third group and holds the version; index 19 opens the fourth, where
        // the variant's two top bits, 10, allow just 8, 9, a or b.
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 500u);
}

TEST(NewUuidV4, EachThreadHasItsOwnGenerator) {
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (auto& slot : got) threads.emplace_back([&slot] { slot = new_uuid_v4(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

}  // namespace
}  // namespace tw
