#pragma once
// The hub's HTTP/1.1 server: one request per connection, one detached thread
// per connection, handlers looked up by exact path with "*" as the fallback.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/platform/net.hpp"
#include "hub/web/http_message.hpp"
#include "hub/web/http_types.hpp"

namespace tw {

class HttpServer {
public:
    HttpServer() = default;
    // Stops listening, then waits for every connection thread to leave: the
    // objects their handlers reach are destroyed right after the server.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(const std::string& path, HttpHandler handler);
    bool start(uint16_t port, const std::string& bind_ip);
    void stop();
    // The listening port (the one the system chose when started with 0).
    uint16_t bound_port() const { return port; }
    // Connections accepted and not yet closed.
    size_t open_connection_count();

private:
    void accept_loop();
    static void handle_connection(HttpServer& server, net::Socket client_socket);
    static bool read_body(net::Socket socket, std::string& body, size_t length);
    HttpHandler find_handler(const std::string& path);
    void connection_opened(net::Socket s);
    void connection_closed(net::Socket s);

    net::Socket listen_socket = net::kInvalidSocket;
    uint16_t port = 0;
    std::atomic<bool> running{false};
    std::thread accept_thread;
    std::mutex routes_mutex;
    std::map<std::string, HttpHandler> routes;

    std::mutex connections_mutex;
    std::condition_variable connections_done;
    std::set<net::Socket> connections;
};

}  // namespace tw
