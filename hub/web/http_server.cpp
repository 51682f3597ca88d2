#include "hub/web/http_server.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

#include "common/clock.hpp"

namespace tw {
namespace {

constexpr int kReceiveTimeoutMs = 5000;
constexpr int kDrainTimeoutMs = 100;
constexpr size_t kDrainLimit = 256 * 1024;

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy a reply still in flight. So: end our side, read off what the client
// still sends (briefly), then close.
void finish_and_close(net::Socket s) {
    net::shutdown_write(s);
    net::set_recv_timeout_ms(s, kDrainTimeoutMs);
    char sink[kReceiveChunk];
    size_t drained = 0;
    int64_t deadline = steady_now_ms() + 4 * kDrainTimeoutMs;
    while (drained < kDrainLimit && steady_now_ms() < deadline) {
        long n = net::recv_some(s, sink, sizeof sink);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
    net::close_socket(s);
}

// The head waits for the body (MSG_MORE), so both leave as one stream
// without copying a large body next to its head.
void send_response(net::Socket s, const HttpResponse& response) {
    std::string head = serialize_head(response);
    if (net::send_all(s, head.data(), head.size(), !response.body.empty()))
        net::send_all(s, response.body.data(), response.body.size());
}

}  // namespace

HttpServer::~HttpServer() {
    stop();
    std::unique_lock<std::mutex> lock(connections_mutex);
    // A client that keeps trickling bytes, or stops reading our reply, would
    // hold its thread for long: end both sides of every open connection so
    // each finishes now (a reply still being sent is cut off).
    for (net::Socket s : connections) net::shutdown_socket(s);
    connections_done.wait(lock, [this] { return connections.empty(); });
}

void HttpServer::route(const std::string& path, HttpHandler handler) {
    std::lock_guard<std::mutex> lock(routes_mutex);
    routes[path] = std::move(handler);
}

bool HttpServer::start(uint16_t requested_port, const std::string& bind_ip) {
    if (running.load()) return false;
    if (!net::net_init()) return false;
    listen_socket = net::open_tcp();
    if (listen_socket == net::kInvalidSocket) return false;
    uint32_t ip_be = 0;
    if (!bind_ip.empty() && bind_ip != "0.0.0.0" && !net::parse_ipv4(bind_ip, ip_be)) {
        std::fprintf(stderr, "http_server: invalid bind IP: %s\n", bind_ip.c_str());
        net::close_socket(listen_socket);
        return false;
    }
    // Address reuse on a TCP listener only allows restarting over old
    // TIME_WAIT connections; it never lets two listeners share the port here.
    if (!net::bind_socket(listen_socket, ip_be, requested_port, true)) {
        std::fprintf(stderr, "http_server: bind failed on port %u\n", static_cast<unsigned>(requested_port));
        net::close_socket(listen_socket);
        return false;
    }
    if (!net::listen_tcp(listen_socket, 16)) {
        std::fprintf(stderr, "http_server: listen failed\n");
        net::close_socket(listen_socket);
        return false;
    }
    port = requested_port != 0 ? requested_port : net::local_port(listen_socket);
    running.store(true);
    accept_thread = std::thread(&HttpServer::accept_loop, this);
    return true;
}

void HttpServer::stop() {
    if (!running.exchange(false)) return;
    // A blocked accept wakes on shutdown, not on close; close only after the
    // thread has left, so the descriptor cannot be reused under it.
    net::shutdown_socket(listen_socket);
    if (accept_thread.joinable()) accept_thread.join();
    net::close_socket(listen_socket);
}

size_t HttpServer::open_connection_count() {
    std::lock_guard<std::mutex> lock(connections_mutex);
    return connections.size();
}

void HttpServer::connection_opened(net::Socket s) {
    std::lock_guard<std::mutex> lock(connections_mutex);
    connections.insert(s);
}

void HttpServer::connection_closed(net::Socket s) {
    std::lock_guard<std::mutex> lock(connections_mutex);
    connections.erase(s);
    if (connections.empty()) connections_done.notify_all();
}

void HttpServer::accept_loop() {
    while (running.load()) {
        net::Socket client = net::accept_tcp(listen_socket, -1);
        if (client == net::kInvalidSocket) {
            if (!running.load()) break;
            std::perror("http_server accept");
            // Errors such as running out of descriptors repeat at once: pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        net::set_recv_timeout_ms(client, kReceiveTimeoutMs);
        // A client that stops reading would hold a blocked send, its thread
        // and the server's destruction forever: sends give up the same way.
        net::set_send_timeout_ms(client, kReceiveTimeoutMs);
        connection_opened(client);
        try {
            std::thread(&HttpServer::handle_connection, std::ref(*this), client).detach();
        } catch (const std::system_error&) {
            // No thread for it: drop this connection, keep serving the others.
            connection_closed(client);
            net::close_socket(client);
        }
    }
}

HttpHandler HttpServer::find_handler(const std::string& path) {
    std::lock_guard<std::mutex> lock(routes_mutex);
    auto it = routes.find(path);
    if (it == routes.end()) it = routes.find("*");
    return it == routes.end() ? HttpHandler{} : it->second;
}

bool HttpServer::read_body(net::Socket socket, std::string& body, size_t length) {
    if (body.size() >= length) return true;
    char buf[kReceiveChunk];
    for (;;) {
        long n = net::recv_some(socket, buf, sizeof buf);
        if (n <= 0) return false;
        body.append(buf, static_cast<size_t>(n));
        if (body.size() > kMaxBodyBytes) return false;
        if (body.size() >= length) return true;
    }
}

void HttpServer::handle_connection(HttpServer& server, net::Socket client_socket) {
    // Forget the connection before closing it: once closed, its descriptor
    // number may be handed to the next accepted connection.
    auto close_silently = [&] {
        server.connection_closed(client_socket);
        net::close_socket(client_socket);
    };

    std::string buffer;
    size_t head_end;
    char chunk[kReceiveChunk];
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) return close_silently();
        long n = net::recv_some(client_socket, chunk, sizeof chunk);
        if (n <= 0) return close_silently();
        buffer.append(chunk, static_cast<size_t>(n));
    }

    std::optional<HttpRequest> parsed = parse_request_head(std::string_view(buffer).substr(0, head_end));
    if (!parsed) return close_silently();
    HttpRequest request = std::move(*parsed);
    std::string body = buffer.substr(head_end + 4);

    std::optional<uint32_t> length;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
        length = parse_content_length(it->second);
    if (length && *length > kMaxBodyBytes) {
        send_response(client_socket, text_response(413, "Payload Too Large"));
        server.connection_closed(client_socket);
        finish_and_close(client_socket);
        return;
    }
    if (length && *length > 0) {
        if (!read_body(client_socket, body, *length)) return close_silently();
        body.resize(*length);
    }
    request.body = std::move(body);

    HttpResponse response;
    HttpHandler handler = server.find_handler(request.path);
    if (!handler) {
        response = text_response(404, "not found");
    } else {
        try {
            response = handler(request);
        } catch (const std::exception& e) {
            response = text_response(500, std::string("internal error: ") + e.what());
        } catch (...) {
            response = text_response(500, "internal error");
        }
    }
    send_response(client_socket, response);
    server.connection_closed(client_socket);
    finish_and_close(client_socket);
}

}  // namespace tw
