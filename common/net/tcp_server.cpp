#include "common/net/tcp_server.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

namespace tw {
namespace {

// Errors such as running out of descriptors repeat at once: pause.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// A connection thread with nothing to do for this long ends.
constexpr auto kIdleWorkerLife = std::chrono::seconds(10);

}  // namespace

void TcpServer::Connection::set_busy(bool busy) {
    std::lock_guard<std::mutex> lock(server.mutex);
    record->busy = busy;
}

TcpServer::TcpServer(Settings settings, Handler handler) : settings(std::move(settings)), handler(std::move(handler)) {}

TcpServer::~TcpServer() {
    stop();
    shutdown_connections(false);
    std::unique_lock<std::mutex> lock(mutex);
    closed.wait(lock, [this] { return records.empty(); });
    quitting = true;
    work_waiting.notify_all();
    closed.wait(lock, [this] { return workers == 0; });
}

bool TcpServer::valid_bind_address(const std::string& bind_ip) {
    uint32_t ip_be = 0;
    return bind_ip.empty() || bind_ip == "0.0.0.0" || net::parse_ipv4(bind_ip, ip_be);
}

TcpServer::StartResult TcpServer::start(uint16_t requested_port, const std::string& bind_ip) {
    if (running.load()) return StartResult::already_running;
    uint32_t ip_be = 0;
    if (!valid_bind_address(bind_ip)) return StartResult::bad_address;
    if (!bind_ip.empty()) net::parse_ipv4(bind_ip, ip_be);  // "0.0.0.0" gives 0 as well
    listen_socket = net::open_tcp();
    if (listen_socket == net::kInvalidSocket) return StartResult::no_socket;
    // Address reuse on a TCP listener only allows restarting over old
    // TIME_WAIT connections; it never lets two listeners share the port here.
    if (!net::bind_socket(listen_socket, ip_be, requested_port, true)) {
        net::close_socket(listen_socket);
        return StartResult::bind_failed;
    }
    if (!net::listen_tcp(listen_socket, net::kSystemBacklog)) {
        net::close_socket(listen_socket);
        return StartResult::listen_failed;
    }
    port_ = requested_port != 0 ? requested_port : net::local_port(listen_socket);
    running.store(true);
    accept_thread = std::thread(&TcpServer::accept_loop, this);
    return StartResult::started;
}

void TcpServer::stop() {
    if (!running.exchange(false)) return;
    // A blocked accept wakes on shutdown, not on close; close only after the
    // thread has left, so the descriptor cannot be reused under it.
    net::shutdown_socket(listen_socket);
    if (accept_thread.joinable()) accept_thread.join();
    net::close_socket(listen_socket);
}

size_t TcpServer::connection_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return records.size();
}

void TcpServer::shutdown_connections(bool read_only) {
    // Under the lock: a socket is closed only after its record is gone, so
    // none of these descriptors can have been handed to someone else.
    std::lock_guard<std::mutex> lock(mutex);
    for (Record& r : records) {
        if (read_only) {
            net::shutdown_read(r.socket);
        } else {
            net::shutdown_socket(r.socket);
            if (!r.closing) --open_count;
            r.closing = true;
        }
    }
}

bool TcpServer::wait_until_closed(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return closed.wait_for(lock, limit, [this] { return records.empty(); });
}

void TcpServer::wait_until_closed() {
    std::unique_lock<std::mutex> lock(mutex);
    closed.wait(lock, [this] { return records.empty(); });
}

void TcpServer::accept_loop() {
    while (running.load()) {
        net::Ipv4Address peer;
        net::Socket client = net::accept_tcp(listen_socket, -1, &peer);
        if (client == net::kInvalidSocket) {
            if (!running.load()) break;
            std::perror((settings.name + " accept").c_str());
            std::this_thread::sleep_for(kAcceptBackoff);
            continue;
        }
        std::list<Record>::iterator record;
        if (!admit(client, peer.ip_be, record)) {
            refuse(client);
            continue;
        }
        hand_over(record);
    }
}

void TcpServer::hand_over(std::list<Record>::iterator record) {
    std::unique_lock<std::mutex> lock(mutex);
    pending.push_back(record);
    if (idle_workers >= pending.size()) {
        work_waiting.notify_one();
        return;
    }
    ++workers;
    lock.unlock();
    try {
        std::thread(&TcpServer::work, this).detach();
        return;
    } catch (const std::system_error&) {
    }
    lock.lock();
    --workers;
    if (workers > 0) return;  // a busy one takes it when it is done
    // No thread for it at all: drop this connection, keep serving the others.
    pending.remove(record);
    net::Socket socket = record->socket;
    if (!record->closing) --open_count;
    records.erase(record);
    closed.notify_all();
    lock.unlock();
    net::close_socket(socket);
}

void TcpServer::work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        ++idle_workers;
        work_waiting.wait_for(lock, kIdleWorkerLife, [this] { return !pending.empty() || quitting; });
        --idle_workers;
        if (pending.empty()) break;  // quitting, or no connection for long
        auto record = pending.front();
        pending.pop_front();
        lock.unlock();
        serve(record);
        lock.lock();
    }
    --workers;
    // Under the lock: once it is released this thread no longer touches the
    // server, which may then be destroyed.
    closed.notify_all();
}

bool TcpServer::admit(net::Socket socket, uint32_t peer_ip_be, std::list<Record>::iterator& record) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t from_peer = 0;
    for (const Record& r : records)
        if (!r.closing && r.peer_ip_be == peer_ip_be) ++from_peer;
    if (from_peer >= settings.max_per_peer) return false;
    if (open_count >= settings.max_connections) {
        if (settings.when_full != WhenFull::close_oldest_idle) return false;
        auto idle = records.begin();
        while (idle != records.end() && (idle->busy || idle->closing)) ++idle;
        if (idle == records.end()) return false;
        // Its thread wakes from whatever wait it is in and leaves.
        net::shutdown_socket(idle->socket);
        idle->closing = true;
        --open_count;
    }
    record = records.insert(records.end(), Record{socket, peer_ip_be, std::chrono::steady_clock::now(), false, false});
    ++open_count;
    return true;
}

void TcpServer::refuse(net::Socket socket) {
    // A fresh connection's send buffer takes a short text at once.
    if (!settings.refusal.empty()) net::send_connected(socket, settings.refusal.data(), settings.refusal.size());
    net::shutdown_write(socket);
    net::close_socket(socket);
}

void TcpServer::serve(std::list<Record>::iterator record) {
    Connection connection(*this, record);
    try {
        handler(connection);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: connection dropped: %s\n", settings.name.c_str(), e.what());
    }
    net::Socket socket;
    {
        // Forget the connection before closing it: once closed, its
        // descriptor number may be handed to the next accepted connection.
        std::lock_guard<std::mutex> lock(mutex);
        socket = record->socket;
        if (!record->closing) --open_count;
        records.erase(record);
        closed.notify_all();
    }
    net::close_socket(socket);
}

}  // namespace tw
