#include "common/platform/socket_handle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "common/protocol/udp_socket.hpp"
#include "tests/support/netns.hpp"

namespace tw {
namespace {

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(SocketHandle, ClosesItsSocketOnceAndOnlyWhenValid) {
    TW_REQUIRE_PRIVATE_NETNS();  // bind_udp_socket binds all addresses
    net::Socket fd = net::kInvalidSocket;
    {
        SocketHandle h;
        EXPECT_FALSE(h.valid());
        ASSERT_TRUE(bind_udp_socket(h.sock, 0));
        fd = h.sock;
        EXPECT_TRUE(h.valid());
        EXPECT_TRUE(fd_open(fd));
    }
    EXPECT_FALSE(fd_open(fd));

    // A holder that was emptied by hand closes nothing, not even a socket
    // that has since been given the same number.
    net::Socket other = net::kInvalidSocket;
    ASSERT_TRUE(bind_udp_socket(other, 0));
    {
        SocketHandle h(other);
        h.sock = net::kInvalidSocket;
    }
    EXPECT_TRUE(fd_open(other));
    net::close_socket(other);
}

TEST(SocketHandle, MovingHandsTheSocketOnAndClosesItOnce) {
    TW_REQUIRE_PRIVATE_NETNS();  // bind_udp_socket binds all addresses
    net::Socket first = net::kInvalidSocket, second = net::kInvalidSocket;
    ASSERT_TRUE(bind_udp_socket(first, 0));
    ASSERT_TRUE(bind_udp_socket(second, 0));
    {
        SocketHandle a(first);
        SocketHandle b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.sock, first);

        // Assigning over a holder closes what it held and takes the other's.
        SocketHandle c(second);
        c = std::move(b);
        EXPECT_FALSE(fd_open(second));
        EXPECT_FALSE(b.valid());
        EXPECT_EQ(c.sock, first);
        EXPECT_TRUE(fd_open(first));
    }
    EXPECT_FALSE(fd_open(first));
}

}  // namespace
}  // namespace tw
