#pragma once
// A raw TCP client for tests: sends exact bytes and reads until the peer closes.
#include <cstdint>
#include <string>

namespace tw::test {

struct RawExchange {
    bool connected = false;
    std::string reply;    // every byte received before the close (or the time-out)
    bool closed = false;  // the server closed the connection (as opposed to a time-out)
};

// Connects to ip:port, sends `request`, then reads until the server closes or
// `timeout_ms` passes without data.
RawExchange tcp_exchange(uint16_t port, const std::string& request, int timeout_ms = 3000,
                         const std::string& ip = "127.0.0.1");

}  // namespace tw::test
