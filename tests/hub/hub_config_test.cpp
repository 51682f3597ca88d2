/*
 * Checks the routing list held by HubConfig: how it is filled from JSON, searched by receiver,
 * edited by name and turned back into JSON. Most tests load the same two-route document first and
 * then compare whole structs or exact text. No test here gives the object a file path, so loading
 * and saving play no part.
 */
#include "hub/hub_config.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

const std::string kRx1 = "c0ffee00-1111-4111-8111-1111111111ab";
const std::string kRx2 = "22222222-2222-4222-8222-222222222222";
const std::string kTxA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kTxB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

// The second route carries only its receiver, so tests also see the empty values that stand in for
// absent members. The fallbacks are listed B before A, so any sorting of them would show.
nlohmann::json two_routes() {
    return {{"version", 1},
            {"routes",
             {{{"receiver_uuid", kRx1},
               {"receiver_name", "kitchen"},
               {"primary_sender_uuid", kTxA},
               {"fallback_sender_uuids", {kTxB, kTxA}}},
              {{"receiver_uuid", kRx2}}}}};
}

// ASSERT_TRUE needs a void function, so a refused document is only recorded here and the test goes
// on with whatever list the object has.
HubConfig& loaded(HubConfig& c) {
    std::string err;
    EXPECT_TRUE(c.apply_json(two_routes(), &err)) << err;
    return c;
}

TEST(HubConfig, EmptyConfigurationSerialisesSorted) {
    HubConfig c;
    EXPECT_EQ(c.to_json().dump(), R"({"routes":[],"version":1})");
    EXPECT_FALSE(c.find_route(kRx1).has_value());
}

TEST(HubConfig, ToJsonListsEveryMemberInKeyOrder) {
    HubConfig c;
    loaded(c);
    // nlohmann::json keeps object keys sorted, so the dump has one fixed text, while arrays keep
    // their own order.
    EXPECT_EQ(c.to_json().dump(),
              R"({"routes":[{"fallback_sender_uuids":[")" + kTxB + R"(",")" + kTxA + R"("],"primary_sender_uuid":")" +
                  kTxA + R"(","receiver_name":"kitchen","receiver_uuid":")" + kRx1 +
                  R"("},{"fallback_sender_uuids":[],"primary_sender_uuid":"","receiver_name":"","receiver_uuid":")" +
                  kRx2 + R"("}],"version":1})");
}

TEST(HubConfig, FindRouteMatchesBytesExactly) {
    HubConfig c;
    loaded(c);
    auto r = c.find_route(kRx1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Route{kRx1, "kitchen", kTxA, {kTxB, kTxA}}));

    // In order: all letters in upper case, a single letter in upper case, one character short of
    // 36, one trailing space, and empty.
    const std::string misses[] = {"C0FFEE00-1111-4111-8111-1111111111AB", "c0ffee00-1111-4111-8111-1111111111aB",
                                  kRx1.substr(0, 35), kRx1 + " ", ""};
    for (const std::string& m : misses) {
        SCOPED_TRACE(m);
        EXPECT_FALSE(c.find_route(m).has_value());
    }
}

TEST(HubConfig, CopyOutlivesReplacement) {
    HubConfig c;
    loaded(c);
    auto before = c.find_route(kRx1);
    ASSERT_TRUE(c.apply_json({{"version", 1}, {"routes", nlohmann::json::array()}}, nullptr));
    EXPECT_FALSE(c.find_route(kRx1).has_value());
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->primary_sender_uuid, kTxA);
    EXPECT_EQ(before->fallback_sender_uuids, (std::vector<std::string>{kTxB, kTxA}));
}

TEST(HubConfig, UpdateReceiverNameTouchesOnlyThatRoute) {
    HubConfig c;
    loaded(c);
    const nlohmann::json original = c.to_json();

    c.update_receiver_name("33333333-3333-4333-8333-333333333333", "nobody");
    EXPECT_EQ(c.to_json(), original) << "no route is created for an unrouted receiver";

    c.update_receiver_name(kRx2, "hall \xff");  // any bytes are stored as given
    // Read back through find_route and not by dump(), which throws by default on a string that is
    // not valid UTF-8, such as one holding 0xff.
    EXPECT_EQ(c.find_route(kRx2)->receiver_name, "hall \xff");
    EXPECT_EQ(c.find_route(kRx1)->receiver_name, "kitchen");

    c.update_receiver_name(kRx1, "");
    EXPECT_EQ(c.find_route(kRx1)->receiver_name, "");
    EXPECT_EQ(c.find_route(kRx1)->primary_sender_uuid, kTxA);
}

TEST(HubConfig, SerialisedDocumentAppliesBackToTheSameList) {
    HubConfig a, b;
    loaded(a);
    ASSERT_TRUE(b.apply_json(a.to_json(), nullptr));
    EXPECT_EQ(b.to_json().dump(), a.to_json().dump());
}

TEST(HubConfig, RejectedDocumentLeavesTheListAlone) {
    HubConfig c;
    loaded(c);
    const std::string before = c.to_json().dump();
    std::string err = "untouched";
    EXPECT_FALSE(c.apply_json(nlohmann::json::array(), &err));
    EXPECT_EQ(err, "root is not an object");
    // The first nullptr converts to a JSON null document and is refused like the array above.
    EXPECT_FALSE(c.apply_json(nullptr, nullptr));  // no error text wanted
    EXPECT_EQ(c.to_json().dump(), before);
}

}  // namespace
}  // namespace tw
