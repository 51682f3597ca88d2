#pragma once
// A raw TCP client for tests: sends exact bytes and reads until the peer
// closes or a number of bytes is in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/platform/net.hpp"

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

// Appends all that `s` receives to `out` until the peer closes (true) or the
// socket's receive time-out passes without data (false). A peer that closes
// while bytes of ours lie unread in its socket sends a reset rather than an
// orderly close: that is a close too.
bool read_until_closed(net::Socket s, std::string& out);

// Appends what `s` receives to `out` until it holds `size` bytes (true), or
// the peer closes or the socket's receive time-out passes first (false).
bool receive_until(net::Socket s, std::string& out, size_t size);
// Exactly `n` bytes, or fewer when the peer closes or goes quiet first.
std::string receive_exactly(net::Socket s, size_t n);

}  // namespace tw::test
