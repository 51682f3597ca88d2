#include "bench/support/aac_listener.hpp"

#include <cstdio>
#include <string>

#include "common/platform/net.hpp"

namespace tw::bench {

AacListener::AacListener(uint16_t aac_port) {
    thread_ = std::thread([this, aac_port] {
        net::Socket s = net::open_tcp();
        uint32_t loopback = 0;
        net::parse_ipv4("127.0.0.1", loopback);
        if (!net::connect_socket(s, net::make_address(loopback, aac_port))) {
            std::fprintf(stderr, "AAC client: no connection\n");
            net::close_socket(s);
            return;
        }
        const std::string request = "GET /stream.aac HTTP/1.1\r\nHost: bench\r\n\r\n";
        net::send_all(s, request.data(), request.size());
        net::set_recv_timeout_ms(s, 200);
        char buf[4096];
        while (!stop_) {
            const long n = net::recv_some(s, buf, sizeof buf);
            if (n > 0) bytes_ += static_cast<uint64_t>(n);
            if (n == 0) break;
        }
        net::close_socket(s);
    });
}

AacListener::~AacListener() {
    stop_ = true;
    thread_.join();
}

}  // namespace tw::bench
