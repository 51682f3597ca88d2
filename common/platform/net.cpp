#include "common/platform/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace tw::net {
namespace {

// Address and port are copied without swapping, as both fields are already in network order.
sockaddr_in to_sockaddr(const Ipv4Address& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = a.ip_be;
    sa.sin_port = a.port_be;
    return sa;
}

bool set_timeval_option(Socket s, int option, int ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 microseconds; the microsecond part must stay below one
    // million. Zero in both means no time limit to the kernel.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

RecvResult recv_datagram_flags(Socket s, void* buf, size_t capacity, int flags) {
    RecvResult r;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // MSG_TRUNC makes the kernel report the datagram's real length, so an
    // over-long one can be told apart from one that fits exactly.
    ssize_t n = ::recvfrom(s, buf, capacity, MSG_TRUNC | flags, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
        r.status =
            (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? RecvStatus::timeout : RecvStatus::error;
        if (r.status == RecvStatus::error) r.error = errno;
        return r;
    }
    r.from.ip_be = sa.sin_addr.s_addr;
    r.from.port_be = sa.sin_port;
    if (static_cast<size_t>(n) > capacity) {
        r.status = RecvStatus::truncated;
        return r;
    }
    r.status = RecvStatus::ok;
    r.size = static_cast<size_t>(n);
    return r;
}

}  // namespace

bool wait_readable(Socket s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    // A pending error or hang-up also counts as readable, and the read that follows reports it. A
    // signal ends the wait early with false. A negative timeout waits without limit.
    return r > 0;
}

Socket open_udp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return s < 0 ? kInvalidSocket : s;
}

Socket open_tcp() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? kInvalidSocket : s;
}

// Resets the caller's variable, so closing it twice does no harm; a copy held elsewhere keeps the
// old number, which the system may give to a new descriptor.
void close_socket(Socket& s) {
    if (s != kInvalidSocket) {
        ::close(s);
        s = kInvalidSocket;
    }
}

// Ends traffic both ways and wakes a thread blocked in a read, but keeps the descriptor:
// close_socket is still needed.
void shutdown_socket(Socket s) {
    if (s != kInvalidSocket) ::shutdown(s, SHUT_RDWR);
}

void shutdown_read(Socket s) {
    if (s != kInvalidSocket) ::shutdown(s, SHUT_RD);
}

void shutdown_write(Socket s) {
    if (s != kInvalidSocket) ::shutdown(s, SHUT_WR);
}

bool bind_socket(Socket s, uint32_t ip_be, uint16_t port, bool reuse_address) {
    if (reuse_address) {
        // The option takes effect at bind time, so it has to be set first.
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa = to_sockaddr(make_address(ip_be, port));
    return ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool bind_shared_port(Socket s, uint16_t port) {
    int one = 1;
    auto share = [&] { return setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0; };
    // The first of a group binds before it shares: an ephemeral port picked
    // for a sharing socket can be one that another group of this user holds
    // already (a second sender's), and two senders would then send from one
    // address. Shared afterwards, it lets the rest of its group join.
    if (port == 0) return bind_socket(s, 0, 0, false) && share();
    return share() && bind_socket(s, 0, port, false);
}

bool connect_socket(Socket s, const Ipv4Address& to) {
    sockaddr_in sa = to_sockaddr(to);
    return ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool set_recv_timeout_ms(Socket s, int ms) { return set_timeval_option(s, SO_RCVTIMEO, ms); }

bool set_send_buffer(Socket s, int bytes) { return setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0; }

// 0 means either that the call failed or that the socket has no port yet.
uint16_t local_port(Socket s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

RecvResult recv_datagram(Socket s, void* buf, size_t capacity) { return recv_datagram_flags(s, buf, capacity, 0); }

RecvResult recv_datagram_wait(Socket s, void* buf, size_t capacity, int timeout_ms) {
    if (!wait_readable(s, timeout_ms)) return RecvResult{RecvStatus::timeout, 0, {}};
    // Another reader may have taken the datagram in the meantime: do not block.
    return recv_datagram_flags(s, buf, capacity, MSG_DONTWAIT);
}

// These errors describe the network or a passing shortage, some of them caused by an earlier send,
// and leave the socket usable. Any other code, such as EBADF, counts as lasting.
bool recv_error_is_transient(int error) {
    switch (error) {
        case ECONNREFUSED:
        case ECONNRESET:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETUNREACH:
        case ENETDOWN:
        case ENOBUFS:
        case ENOMEM:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

namespace {

bool send_datagram_flags(Socket s, const void* buf, size_t len, const Ipv4Address& to, int flags) {
    sockaddr_in sa = to_sockaddr(to);
    return ::sendto(s, buf, len, MSG_NOSIGNAL | flags, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
           static_cast<ssize_t>(len);
}

}  // namespace

bool send_datagram(Socket s, const void* buf, size_t len, const Ipv4Address& to) {
    return send_datagram_flags(s, buf, len, to, 0);
}

bool send_datagram_now(Socket s, const void* buf, size_t len, const Ipv4Address& to) {
    return send_datagram_flags(s, buf, len, to, MSG_DONTWAIT);
}

// Needs connect_socket to have set the destination.
bool send_connected(Socket s, const void* buf, size_t len) {
    return ::send(s, buf, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

bool listen_tcp(Socket s, int backlog) { return ::listen(s, backlog) == 0; }

const int kSystemBacklog = SOMAXCONN;

Socket accept_tcp(Socket listener, int timeout_ms, Ipv4Address* peer) {
    // A negative timeout skips the poll and leaves the waiting to accept4 itself, which blocks on
    // a blocking listener.
    if (timeout_ms >= 0 && !wait_readable(listener, timeout_ms)) return kInvalidSocket;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int c = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (c < 0) return kInvalidSocket;
    // The peer is written on success alone; passing null means the caller does not want it.
    if (peer) {
        peer->ip_be = sa.sin_addr.s_addr;
        peer->port_be = sa.sin_port;
    }
    return c;
}

// Returns 0 when the other side has finished sending and -1 on failure, which includes an expired
// receive timeout. One call may return less than a full message, so callers must loop.
long recv_some(Socket s, void* buf, size_t capacity) {
    for (;;) {
        ssize_t n = ::recv(s, buf, capacity, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

// Sends in as many steps as the kernel needs. After false, part of the data may already be on its
// way, so the stream cannot be resumed at a known point. Setting more lets the kernel hold back a
// partly filled segment for the data that follows.
bool send_all(Socket s, const void* buf, size_t len, bool more) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::send(s, p, len, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Waits for `events` until the deadline; false when it passed first.
bool wait_before(Socket s, short events, Deadline deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{s, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        if (r > 0) return true;  // ready, or an error the next call reports
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

long recv_some_before(Socket s, void* buf, size_t capacity, Deadline deadline) {
    for (;;) {
        if (!wait_before(s, POLLIN, deadline)) return -1;
        ssize_t n = ::recv(s, buf, capacity, MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

bool send_all_before(Socket s, const void* buf, size_t len, Deadline deadline, bool more) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        if (!wait_before(s, POLLOUT, deadline)) return false;
        ssize_t n = ::send(s, p, len, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool parse_ipv4(const std::string& text, uint32_t& ip_be) {
    in_addr a{};
    // Accepts four dotted decimal numbers and no host names; ip_be keeps its old value on failure.
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    ip_be = a.s_addr;
    return true;
}

std::string ipv4_to_string(uint32_t ip_be) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ip_be;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// The address is taken in network order but the port in host order: 5353 is 0x14E9, stored as the
// bytes 14 E9.
Ipv4Address make_address(uint32_t ip_be, uint16_t port_host) { return Ipv4Address{ip_be, htons(port_host)}; }

uint16_t host_to_net16(uint16_t v) { return htons(v); }
uint16_t net_to_host16(uint16_t v) { return ntohs(v); }
uint32_t host_to_net32(uint32_t v) { return htonl(v); }
uint32_t net_to_host32(uint32_t v) { return ntohl(v); }

}  // namespace tw::net
