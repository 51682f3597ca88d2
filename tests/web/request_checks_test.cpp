#include "hub/web/request_checks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tw {
namespace {

constexpr const char* kHostRule =
    "refused: the Host header must be an IP address, localhost or this hub's name (hubhost, hubhost.local, "
    "hubhost.lan)";
constexpr const char* kOriginRule = "refused: the Origin header names another site than this hub";

TEST(RequestChecks, HostOriginAndContentType) {
    struct Row {
        const char* what;
        std::string method;
        std::map<std::string, std::string> headers;
        int status;        // 0: let through
        std::string body;  // the refusal's text
    };
    const std::string post_rule = "refused: POST needs Content-Type: application/json";
    const Row rows[] = {
        {"no headers at all (curl -0, scripts)", "GET", {}, 0, ""},
        {"LAN address and port", "GET", {{"host", "192.168.1.5:4466"}}, 0, ""},
        {"loopback", "GET", {{"host", "127.0.0.1"}}, 0, ""},
        {"IPv6 literal", "GET", {{"host", "[::1]:4466"}}, 0, ""},
        {"localhost", "GET", {{"host", "LocalHost:4466"}}, 0, ""},
        {"own name", "GET", {{"host", "hubhost"}}, 0, ""},
        {"own name .local, any case", "GET", {{"host", "HubHost.local:4466"}}, 0, ""},
        {"own name .lan", "GET", {{"host", "hubhost.lan"}}, 0, ""},
        {"rebinding name", "GET", {{"host", "attacker.example:4466"}}, 403, kHostRule},
        {"own name as a prefix only", "GET", {{"host", "hubhostx.local"}}, 403, kHostRule},
        {"own name further down", "GET", {{"host", "hubhost-evil.attacker.example"}}, 403, kHostRule},
        {"own name not first", "GET", {{"host", "hubhost2.hubhost"}}, 403, kHostRule},
        {"localhost as a first label", "GET", {{"host", "localhost.attacker.example"}}, 403, kHostRule},
        {"address as a first label", "GET", {{"host", "127.0.0.1.attacker.example"}}, 403, kHostRule},
        {"empty Host", "GET", {{"host", ""}}, 403, kHostRule},
        {"port not a number", "GET", {{"host", "hubhost:x"}}, 403, kHostRule},
        {"own origin",
         "POST",
         {{"host", "192.168.1.5:4466"}, {"origin", "http://192.168.1.5:4466"}, {"content-type", "application/json"}},
         0,
         ""},
        {"own origin, default port either way", "GET", {{"host", "hubhost:80"}, {"origin", "http://HUBHOST"}}, 0, ""},
        {"another site",
         "POST",
         {{"host", "192.168.1.5:4466"}, {"origin", "http://evil.example"}, {"content-type", "application/json"}},
         403,
         kOriginRule},
        {"opaque origin", "GET", {{"host", "192.168.1.5:4466"}, {"origin", "null"}}, 403, kOriginRule},
        {"other scheme",
         "GET",
         {{"host", "192.168.1.5:4466"}, {"origin", "https://192.168.1.5:4466"}},
         403,
         kOriginRule},
        {"other port", "GET", {{"host", "192.168.1.5:4466"}, {"origin", "http://192.168.1.5:8080"}}, 403, kOriginRule},
        {"origin without a Host", "GET", {{"origin", "http://192.168.1.5:4466"}}, 403, kOriginRule},
        {"JSON with a charset", "POST", {{"content-type", "Application/JSON; charset=utf-8"}}, 0, ""},
        {"form text", "POST", {{"content-type", "text/plain;charset=UTF-8"}}, 415, post_rule},
        {"no type", "POST", {}, 415, post_rule},
        {"form",
         "PUT",
         {{"content-type", "application/x-www-form-urlencoded"}},
         415,
         "refused: PUT needs Content-Type: application/json"},
        {"look-alike type", "POST", {{"content-type", "application/jsonp"}}, 415, post_rule},
        {"GET needs no type", "GET", {{"content-type", "text/plain"}}, 0, ""},
        {"the Host rule comes first",
         "POST",
         {{"host", "attacker.example"}, {"origin", "http://attacker.example"}},
         403,
         kHostRule},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        HttpRequest request;
        request.method = r.method;
        request.path = "/api/mute";
        request.headers = r.headers;
        const auto refusal = refuse_foreign_request(request, "HubHost");
        ASSERT_EQ(refusal.has_value(), r.status != 0);
        if (!refusal) continue;
        EXPECT_EQ(refusal->status, r.status);
        EXPECT_EQ(refusal->content_type, "text/plain");
        EXPECT_EQ(refusal->body, r.body);
    }
}

}  // namespace
}  // namespace tw
