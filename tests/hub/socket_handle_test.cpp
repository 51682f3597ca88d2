#include "hub/socket_handle.hpp"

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

}  // namespace
}  // namespace tw
