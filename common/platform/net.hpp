#pragma once
// Sockets for the whole system. This header is the one place that knows what a
// socket is on this platform; everything above it uses these calls only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::net {

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// An IPv4 socket address with both fields in network byte order, as on the wire.
struct Ipv4Address {
    uint32_t ip_be = 0;
    uint16_t port_be = 0;
    bool operator==(const Ipv4Address&) const = default;
};

Socket open_udp();
Socket open_tcp();
void close_socket(Socket& s);  // closes a valid socket and leaves it invalid
// Wakes any thread blocked in accept/recv on the socket (close alone does not wake it).
void shutdown_socket(Socket s);
// Wakes a thread blocked in recv on the socket but still lets it send.
void shutdown_read(Socket s);
void shutdown_write(Socket s);

// Binds to ip_be (network order, 0 for all addresses) and port (host order).
// reuse_address only where sharing the port is the point (mDNS).
bool bind_socket(Socket s, uint32_t ip_be, uint16_t port, bool reuse_address);
// Binds to all addresses on `port` so that more sockets of this user can then
// bind that same port through this call. Port 0 takes an ephemeral port that
// no other socket holds. Only for sockets that send: a datagram that arrives
// at the port reaches one of them.
bool bind_shared_port(Socket s, uint16_t port);
bool connect_socket(Socket s, const Ipv4Address& to);
bool set_recv_timeout_ms(Socket s, int ms);
uint16_t local_port(Socket s);  // host order, 0 when unknown
// Waits at most timeout_ms (-1: forever) until the socket has something to read.
bool wait_readable(Socket s, int timeout_ms);

enum class RecvStatus { ok, timeout, truncated, error };
struct RecvResult {
    RecvStatus status = RecvStatus::error;
    size_t size = 0;     // bytes stored in the buffer (ok only)
    Ipv4Address from{};  // sender's address (ok and truncated)
    int error = 0;       // the socket layer's error number (error only)
};
// One datagram. A datagram longer than `capacity` is reported as truncated and
// must be dropped: its real length is never taken as data. EINTR and EAGAIN are
// time-outs.
RecvResult recv_datagram(Socket s, void* buf, size_t capacity);
// Waits at most timeout_ms for a datagram (the socket's own time-out is ignored).
RecvResult recv_datagram_wait(Socket s, void* buf, size_t capacity, int timeout_ms);
// An error that a later receive on the same socket can outlive (an ICMP report
// of an earlier send, a full or vanished network); false for a broken socket.
bool recv_error_is_transient(int error);
bool send_datagram(Socket s, const void* buf, size_t len, const Ipv4Address& to);
// Never waits: false at once when the socket's send buffer is full.
bool send_datagram_now(Socket s, const void* buf, size_t len, const Ipv4Address& to);
bool send_connected(Socket s, const void* buf, size_t len);

// TCP. The listener is bound without address reuse unless asked.
bool listen_tcp(Socket s, int backlog);
// The listen backlog the system itself suggests.
extern const int kSystemBacklog;
// Waits at most timeout_ms (-1: forever) for a connection; kInvalidSocket on
// time-out or error. `peer` is filled when given.
Socket accept_tcp(Socket listener, int timeout_ms, Ipv4Address* peer = nullptr);
// recv: >0 bytes, 0 orderly close, -1 error or time-out (set_recv_timeout_ms).
long recv_some(Socket s, void* buf, size_t capacity);
// Sends everything (no SIGPIPE); false when the peer is gone. With `more`,
// the bytes wait for the next send to leave in the same segments.
bool send_all(Socket s, const void* buf, size_t len, bool more = false);

// The same with one deadline for the whole call, however the bytes trickle:
// a peer that takes one byte now and then cannot stretch it.
using Deadline = std::chrono::steady_clock::time_point;
// >0 bytes, 0 orderly close, -1 error or the deadline passed.
long recv_some_before(Socket s, void* buf, size_t capacity, Deadline deadline);
bool send_all_before(Socket s, const void* buf, size_t len, Deadline deadline, bool more = false);
// Asks for a send buffer of `bytes`; the system may grant less (up to its own cap).
bool set_send_buffer(Socket s, int bytes);

// Dotted IPv4 text <-> network-order address.
bool parse_ipv4(const std::string& text, uint32_t& ip_be);
std::string ipv4_to_string(uint32_t ip_be);
Ipv4Address make_address(uint32_t ip_be, uint16_t port_host);

uint16_t host_to_net16(uint16_t v);
uint16_t net_to_host16(uint16_t v);
uint32_t host_to_net32(uint32_t v);
uint32_t net_to_host32(uint32_t v);

}  // namespace tw::net
