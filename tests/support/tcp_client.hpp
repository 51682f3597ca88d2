#pragma once
// A raw TCP client for tests: sends exact bytes and reads until the peer closes.
#include <cstdint>
#include <string>

namespace tw::test {

struct RawExchange {
    bool connected = false;
    std::string reply;  // every byte received before the close (or the time-out)
    bool closed = false;  // the server closed the connection (as opposed to a time-out)
};

// Connects to ip:port, sends `request`, then reads until the server closes or
// `timeout_ms` passes without data.
RawExchange tcp_exchange(uint16_t port, const std::string& request, int timeout_ms = 3000,
                         const std::string& ip = "127.0.0.1");

}  // namespace tw::test

namespace tw::test {

struct HttpReply {
    int status = 0;  // 0: no reply
    std::string head, body;
};

// One HTTP/1.1 request with an optional body, read to the server's close.
HttpReply http_request(uint16_t port, const std::string& method, const std::string& path,
                       const std::string& body = "", const std::string& ip = "127.0.0.1");

}  // namespace tw::test
