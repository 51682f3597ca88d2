#pragma once
#include "common/platform/net.hpp"

namespace tw {

// Owns one socket and closes it when destroyed.
struct SocketHandle {
    net::Socket sock = net::kInvalidSocket;

    SocketHandle() = default;
    explicit SocketHandle(net::Socket s) : sock(s) {}
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { net::close_socket(sock); }
    bool valid() const { return sock != net::kInvalidSocket; }
};

}  // namespace tw
