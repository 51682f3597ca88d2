#pragma once
// One HTTP/1.1 request over a raw connection, for tests of the programs' web
// interfaces.
#include <cstdint>
#include <string>

namespace tw::test {

struct HttpReply {
    int status = 0;  // 0: no reply
    std::string head, body;
};

// Host is the address asked. A POST or PUT carries content_type, or JSON when
// that is empty; other methods carry it only when given.
HttpReply http_request(uint16_t port, const std::string& method, const std::string& path, const std::string& body = "",
                       const std::string& content_type = "", const std::string& ip = "127.0.0.1");

}  // namespace tw::test
