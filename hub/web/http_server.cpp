#include "hub/web/http_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "common/text/terminal_text.hpp"

namespace tw {
namespace {

constexpr auto kDrainWait = std::chrono::milliseconds(100);
constexpr auto kDrainTotal = std::chrono::milliseconds(400);
constexpr size_t kDrainLimit = 256 * 1024;
constexpr size_t kFilePiece = 64 * 1024;

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy a reply still in flight. So: end our side and read off what the
// client still sends (briefly); the connection is closed after this.
void finish(net::Socket s) {
    net::shutdown_write(s);
    char sink[kReceiveChunk];
    size_t drained = 0;
    const auto end = std::chrono::steady_clock::now() + kDrainTotal;
    while (drained < kDrainLimit) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        long n = net::recv_some_before(s, sink, sizeof sink, std::min(end, now + kDrainWait));
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

std::string busy_reply() { return serialize_response(text_response(503, "too many connections, try again")); }

}  // namespace

HttpServer::HttpServer(int io_timeout_ms, size_t max_connections, size_t max_per_peer)
    : io_timeout_ms(io_timeout_ms),
      tcp({max_connections, max_per_peer, TcpServer::WhenFull::close_oldest_idle, busy_reply(), "http_server"},
          [this](TcpServer::Connection& c) { handle_connection(c); }) {}

HttpServer::~HttpServer() {
    stop();
    // A client that keeps trickling bytes, or stops reading our reply, would
    // hold its thread for long: end both sides of every open connection so
    // each finishes now (a reply still being sent is cut off).
    tcp.shutdown_connections(false);
    tcp.wait_until_closed();
}

void HttpServer::route(const std::string& path, HttpHandler handler) {
    std::lock_guard<std::mutex> lock(routes_mutex);
    routes[path] = std::move(handler);
}

bool HttpServer::start(uint16_t requested_port, const std::string& bind_ip) {
    switch (tcp.start(requested_port, bind_ip)) {
        case TcpServer::StartResult::started:
            return true;
        case TcpServer::StartResult::bad_address:
            std::fprintf(stderr, "http_server: invalid bind IP: %s\n", terminal_safe(bind_ip).c_str());
            return false;
        case TcpServer::StartResult::bind_failed:
            std::fprintf(stderr, "http_server: bind failed on port %u\n", static_cast<unsigned>(requested_port));
            return false;
        case TcpServer::StartResult::listen_failed:
            std::fprintf(stderr, "http_server: listen failed\n");
            return false;
        case TcpServer::StartResult::already_running:
        case TcpServer::StartResult::no_socket:
            return false;
    }
    return false;
}

void HttpServer::stop() { tcp.stop(); }

size_t HttpServer::open_connection_count() { return tcp.connection_count(); }

HttpHandler HttpServer::find_handler(const std::string& path) {
    std::lock_guard<std::mutex> lock(routes_mutex);
    auto it = routes.find(path);
    if (it == routes.end()) it = routes.find("*");
    return it == routes.end() ? HttpHandler{} : it->second;
}

bool HttpServer::read_body(net::Socket socket, std::string& body, size_t length, net::Deadline deadline) {
    if (body.size() >= length) return true;
    char buf[kReceiveChunk];
    for (;;) {
        long n = net::recv_some_before(socket, buf, sizeof buf, deadline);
        if (n <= 0) return false;
        body.append(buf, static_cast<size_t>(n));
        if (body.size() > kMaxBodyBytes) return false;
        if (body.size() >= length) return true;
    }
}

// The head waits for the body (MSG_MORE), so both leave as one stream
// without copying a large body next to its head. A body held in memory must
// be taken whole within the time-out; a file, piece by piece.
void HttpServer::send_response(net::Socket s, const HttpResponse& response) {
    const auto timeout = std::chrono::milliseconds(io_timeout_ms);
    const std::string head = serialize_head(response);
    const uint64_t size = response.body_size();
    if (!net::send_all_before(s, head.data(), head.size(), std::chrono::steady_clock::now() + timeout, size > 0))
        return;
    if (!response.body_file) {
        net::send_all_before(s, response.body.data(), response.body.size(), std::chrono::steady_clock::now() + timeout);
        return;
    }
    std::string piece(kFilePiece, '\0');
    for (uint64_t sent = 0; sent < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kFilePiece, size - sent));
        long n = response.body_file->read_at(sent, piece.data(), want);
        // A file cut short while it is sent ends the connection early: the
        // client sees a body shorter than announced, never other bytes.
        if (n <= 0) return;
        sent += static_cast<uint64_t>(n);
        if (!net::send_all_before(s, piece.data(), static_cast<size_t>(n), std::chrono::steady_clock::now() + timeout,
                                  sent < size))
            return;
    }
}

void HttpServer::handle_connection(TcpServer::Connection& connection) {
    const net::Socket client_socket = connection.socket();
    const net::Deadline request_deadline = connection.accepted_at() + std::chrono::milliseconds(io_timeout_ms);

    std::string buffer;
    size_t head_end;
    char chunk[kReceiveChunk];
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) return;
        long n = net::recv_some_before(client_socket, chunk, sizeof chunk, request_deadline);
        if (n <= 0) return;  // closed, failed or too slow: no reply
        buffer.append(chunk, static_cast<size_t>(n));
    }

    std::optional<HttpRequest> parsed = parse_request_head(std::string_view(buffer).substr(0, head_end));
    if (!parsed) return;
    HttpRequest request = std::move(*parsed);
    std::string body = buffer.substr(head_end + 4);

    std::optional<uint32_t> length;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
        length = parse_content_length(it->second);
    if (length && *length > kMaxBodyBytes) {
        send_response(client_socket, text_response(413, "Payload Too Large"));
        finish(client_socket);
        return;
    }
    if (length && *length > 0) {
        if (!read_body(client_socket, body, *length, request_deadline)) return;
        body.resize(*length);
    }
    request.body = std::move(body);

    HttpResponse response;
    connection.set_busy(true);
    HttpHandler handler = find_handler(request.path);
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
    connection.set_busy(false);
    send_response(client_socket, response);
    finish(client_socket);
}

}  // namespace tw
