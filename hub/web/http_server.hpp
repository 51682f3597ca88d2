#pragma once
// The hub's HTTP/1.1 server: one request per connection, one detached thread
// per connection, handlers looked up by exact path with "*" as the fallback.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/net/tcp_server.hpp"
#include "hub/web/http_message.hpp"
#include "hub/web/http_types.hpp"

namespace tw {

class HttpServer {
public:
    // A request must arrive whole within this time from its connection's
    // accept, however slowly its bytes trickle in; a reply (or one piece of a
    // file) must be taken within it too.
    static constexpr int kIoTimeoutMs = 5000;
    // Beyond this many open connections the oldest one still waiting on its
    // client makes room for the new one.
    static constexpr size_t kMaxConnections = 256;
    // One host beyond this many open connections is turned away at once.
    static constexpr size_t kMaxConnectionsPerPeer = 64;

    explicit HttpServer(int io_timeout_ms = kIoTimeoutMs, size_t max_connections = kMaxConnections,
                        size_t max_per_peer = kMaxConnectionsPerPeer);
    // Stops listening, then waits for every connection thread to leave: the
    // objects their handlers reach are destroyed right after the server.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(const std::string& path, HttpHandler handler);
    bool start(uint16_t port, const std::string& bind_ip);
    void stop();
    // The listening port (the one the system chose when started with 0).
    uint16_t bound_port() const { return tcp.port(); }
    // Connections accepted and not yet closed.
    size_t open_connection_count();

private:
    void handle_connection(TcpServer::Connection& connection);
    static bool read_body(net::Socket socket, std::string& body, size_t length, net::Deadline deadline);
    void send_response(net::Socket socket, const HttpResponse& response);
    HttpHandler find_handler(const std::string& path);

    const int io_timeout_ms;
    std::mutex routes_mutex;
    std::map<std::string, HttpHandler> routes;
    // Last: its destruction ends the connection threads that use the rest.
    TcpServer tcp;
};

}  // namespace tw
