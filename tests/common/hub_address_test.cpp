#include "common/protocol/hub_address.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(HubAddress, FirstAndLastColonRules) {
    struct Row {
        std::string text;
        bool at_last;
        std::string ip;
        uint16_t port;
    };
    const Row rows[] = {
        {"10.0.0.2", false, "10.0.0.2", 4465},
        {"10.0.0.2", true, "10.0.0.2", 4465},
        {"10.0.0.2:5000", false, "10.0.0.2", 5000},
        {"10.0.0.2:5000", true, "10.0.0.2", 5000},
        {"a:1:2", false, "a", 1},
        {"a:1:2", true, "a:1", 2},
        {"a:b:70001", true, "a:b", 4465},  // modulo 65536
        {"10.0.0.2:", true, "10.0.0.2", 0},
        {"10.0.0.2:", false, "10.0.0.2", 0},
        {"10.0.0.2:70001", false, "10.0.0.2", 4465},
        {"10.0.0.2:-1", true, "10.0.0.2", 65535},
        {"10.0.0.2: 80x", true, "10.0.0.2", 80},  // atol: blanks, then leading digits
        {"", false, "", 4465},
        {"", true, "", 4465},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text + (r.at_last ? " last" : " first"));
        const HubAddress h =
            r.at_last ? split_hub_address_at_last_colon(r.text) : split_hub_address_at_first_colon(r.text);
        EXPECT_EQ(h.ip, r.ip);
        EXPECT_EQ(h.port, r.port);
    }
}

}  // namespace
}  // namespace tw
