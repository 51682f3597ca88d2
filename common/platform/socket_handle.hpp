#pragma once
#include <utility>

#include "common/platform/net.hpp"

namespace tw {

// Owns one socket and closes it when destroyed. Moving hands the socket on
// and leaves the source empty, so it is closed exactly once.
struct SocketHandle {
    net::Socket sock = net::kInvalidSocket;

    SocketHandle() = default;
    explicit SocketHandle(net::Socket s) : sock(s) {}
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    SocketHandle(SocketHandle&& other) noexcept : sock(std::exchange(other.sock, net::kInvalidSocket)) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept {
        if (this != &other) {
            net::close_socket(sock);
            sock = std::exchange(other.sock, net::kInvalidSocket);
        }
        return *this;
    }
    ~SocketHandle() { net::close_socket(sock); }
    bool valid() const { return sock != net::kInvalidSocket; }
};

}  // namespace tw
