#include "common/console/key_action.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(DeviceWrap, UpAndDownWrapRoundTheList) {
    struct Row {
        int current, step, n, expected;
    };
    const Row rows[] = {
        {0, -1, 3, 2},   // Up from the first is the last
        {0, +1, 3, 1},   // Down from the first
        {1, +1, 3, 2},   // Down in the middle
        {2, +1, 3, 0},   // Down from the last is the first
        {0, +1, 1, 0},   // one device: Down stays on it
        {0, -1, 1, 0},   // and so does Up
        {0, +1, 0, -1},  // no device at all
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.current << " step " << r.step << " of " << r.n);
        EXPECT_EQ(wrapped_device_index(r.current, r.step, r.n), r.expected);
    }
}

}  // namespace
}  // namespace tw
