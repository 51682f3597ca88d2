#include "receiver/hub_bootstrap.hpp"

#include <cstdio>
#include <utility>

#include "common/platform/socket_handle.hpp"
#include "common/protocol/datagrams.hpp"
#include "common/protocol/udp_socket.hpp"
#include "common/text/terminal_text.hpp"

namespace tw {
namespace {

constexpr int kReceiveTimeoutMs = 200;
constexpr size_t kReceiveBuffer = 2048;

}  // namespace

bool read_bootstrap_answer(const net::Ipv4Address& from, const net::Ipv4Address& hub, const uint8_t* d, size_t len,
                           const std::string& uuid, BootstrapResult& out) {
    // Only the hub may name this receiver's sender.
    HeaderFields h;
    if (!(from == hub) || !read_envelope(d, len, kPacketAssignment, h)) return false;
    const uint8_t* payload = d + kHeaderSize;
    AssignmentHead head;
    if (!parse_assignment_head(payload, h.payload_len, head) || head.uuid != uuid) return false;
    out = BootstrapResult{true, "", 0};
    // Only the first sender matters here; a count beyond the limit just names none.
    RouteEntryInfo first;
    if (head.count >= 1 && head.count <= kMaxRouteEntries && parse_route_entry(payload, h.payload_len, 0, first)) {
        out.ip = std::move(first.ip);
        out.port = first.port;
    }
    return true;
}

BootstrapResult hub_bootstrap(const std::string& hub_ip, uint16_t hub_port, const std::string& uuid,
                              const std::string& hostname, const std::string& name, int timeout_ms, const NowMs& now) {
    BootstrapResult result;
    SocketHandle sock;
    // An ephemeral port needs no address reuse; reuse would let another socket share it.
    if (!bind_udp_socket(sock.sock, 0)) {
        std::fprintf(stderr, "hub_bootstrap: socket open failed\n");
        return result;
    }
    uint32_t ip_be = 0;
    if (!net::parse_ipv4(hub_ip, ip_be)) {
        std::fprintf(stderr, "hub_bootstrap: invalid hub IP '%s'\n", terminal_safe(hub_ip).c_str());
        return result;
    }
    const net::Ipv4Address hub = net::make_address(ip_be, hub_port);

    RegisterInfo info;
    info.role = kRoleReceiver;
    info.uuid = uuid;
    info.hostname = hostname;
    info.name = name;
    auto reg = build_register(info);
    net::send_datagram(sock.sock, reg.data(), reg.size(), hub);

    net::set_recv_timeout_ms(sock.sock, kReceiveTimeoutMs);
    const int64_t start = now();
    uint8_t buf[kReceiveBuffer];
    while (now() - start < timeout_ms) {
        net::RecvResult r = net::recv_datagram(sock.sock, buf, sizeof buf);
        if (r.status == net::RecvStatus::ok && read_bootstrap_answer(r.from, hub, buf, r.size, uuid, result))
            return result;
    }
    return result;
}

}  // namespace tw
